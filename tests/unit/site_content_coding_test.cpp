#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>

#include "site/content_coding.h"

namespace {

// `data` compressed with zlib: window_bits 15 is the zlib format, -15 raw
// deflate, 31 gzip.
std::string compressed(const std::string& data, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Decodes `body` handed over in pieces of `piece_size` bytes.
std::string decoded(const std::string& encoding, const std::string& body, std::size_t piece_size) {
  content_decoder decoder = decoder_for(encoding);
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += piece_size)
    decode_piece(decoder, std::string_view(body).substr(i, piece_size), out);
  decode_finish(decoder, out);
  return out;
}

std::string sample() {
  std::string s;
  for (int i = 0; i < 5000; ++i) s += "skin " + std::to_string(i) + " 皮肤|";
  return s;
}

}  // namespace

TEST(ContentCoding, UndoesGzipAndDeflate) {
  const std::string plain = sample();
  struct row { const char* encoding; std::string body; };
  const row rows[] = {
      {"gzip", compressed(plain, 31)},
      {"x-gzip", compressed(plain, 31)},
      {"GZip", compressed(plain, 31)},
      {"deflate", compressed(plain, 15)},
      {"deflate", compressed(plain, -15)},
      {"identity, gzip", compressed(plain, 31)},
      {"deflate, gzip", compressed(compressed(plain, 15), 31)},
  };
  for (const row& r : rows) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE(std::string(r.encoding) + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(decoded(r.encoding, r.body, piece), plain);
    }
  }
}

TEST(ContentCoding, LeavesOtherCodingsAsTheyCame) {
  const std::string gz = compressed("abc", 31);
  for (const char* encoding : {"", "identity", "br", "zstd", "gzip, br", "compress"}) {
    SCOPED_TRACE(encoding);
    EXPECT_EQ(decoded(encoding, gz, 5), gz);
  }
}

TEST(ContentCoding, RejectsCorruptAndTruncatedStreams) {
  const std::string gz = compressed(sample(), 31);
  EXPECT_THROW(decoded("gzip", gz.substr(0, gz.size() / 2), 100), std::runtime_error);
  EXPECT_THROW(decoded("gzip", "this is not gzip data", 100), std::runtime_error);
  EXPECT_THROW(decoded("deflate", compressed(sample(), 15).substr(0, 50), 100), std::runtime_error);
  EXPECT_EQ(decoded("gzip", "", 1), "");  // an empty body, as a redirect may send
}
