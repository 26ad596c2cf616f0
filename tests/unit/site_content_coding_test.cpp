#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>

#include "site/content_coding.h"
#include "tests/unit/test_support.h"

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

// The failure of decoding `body`, or "" when there is none.
std::string failure_of(const std::string& encoding, const std::string& body) {
  return what_thrown([&] { decoded(encoding, body, 100); });
}

}  // namespace

TEST(ContentCoding, UndoesGzipAndDeflate) {
  const std::string plain = sample();
  const std::string head = plain.substr(0, 2000);
  const std::string tail = plain.substr(2000);
  const std::string empty_member = compressed("", 31);
  const std::string zeros(300000, '\0');
  struct row {
    const char* label;
    const char* encoding;
    std::string body;
    std::string want;
  };
  const row rows[] = {
      {"gzip", "gzip", compressed(plain, 31), plain},
      {"x-gzip", "x-gzip", compressed(plain, 31), plain},
      {"letter case", "GZip", compressed(plain, 31), plain},
      {"zlib-wrapped deflate", "deflate", compressed(plain, 15), plain},
      {"raw deflate", "DEFLATE", compressed(plain, -15), plain},
      {"identity listed too", "identity, gzip", compressed(plain, 31), plain},
      {"stacked", "deflate, gzip", compressed(compressed(plain, 15), 31), plain},
      {"stacked the other way", "gzip, deflate", compressed(compressed(plain, 31), -15), plain},
      {"repeated", "x-gzip, GZIP", compressed(compressed(plain, 31), 31), plain},
      // Each stage's buffer fills many times over before the next one drains it.
      {"five codings", "gzip, deflate, gzip, deflate, gzip",
       compressed(compressed(compressed(compressed(compressed(zeros, 31), -15), 31), 15), 31),
       zeros},
      {"two members", "gzip", compressed(head, 31) + compressed(tail, 31), plain},
      {"three members", "gzip", compressed("a", 31) + compressed("b", 31) + compressed("c", 31),
       "abc"},
      {"an empty member first", "gzip", empty_member + compressed(plain, 31), plain},
      {"an empty member between", "gzip",
       compressed(head, 31) + empty_member + compressed(tail, 31), plain},
      {"only an empty member", "gzip", empty_member, ""},
      {"two empty members", "gzip", empty_member + empty_member, ""},
      {"members inside a second coding", "gzip, gzip",
       compressed(compressed(head, 31) + compressed(tail, 31), 31), plain},
      {"members of a second coding", "gzip, gzip",
       compressed(compressed("ab", 31), 31) + compressed(compressed("cd", 31), 31), "abcd"},
      {"zero padding after the last member", "gzip", compressed(plain, 31) + std::string(300, '\0'),
       plain},
      {"zero padding between members", "gzip",
       compressed(head, 31) + std::string(3, '\0') + compressed(tail, 31), plain},
      {"zero padding after deflate", "deflate", compressed(plain, 15) + std::string(2, '\0'),
       plain},
      {"zero padding after raw deflate", "deflate", compressed(plain, -15) + std::string(1, '\0'),
       plain},
  };
  for (const row& r : rows) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE(std::string(r.label) + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(decoded(r.encoding, r.body, piece), r.want);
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
  const std::string zlib = compressed(sample(), 15);
  struct row {
    const char* label;
    const char* encoding;
    std::string body;
    const char* failure;
  };
  const row rows[] = {
      {"gzip cut in half", "gzip", gz.substr(0, gz.size() / 2), "compressed body ends early"},
      {"not gzip at all", "gzip", "this is not gzip data",
       "corrupt compressed body: incorrect header check"},
      {"deflate cut short", "deflate", zlib.substr(0, 50), "compressed body ends early"},
      {"the second member cut short", "gzip", gz + gz.substr(0, 30), "compressed body ends early"},
      {"one byte of a second member", "gzip", gz + "\x1f", "compressed body ends early"},
      {"a second member with a bad magic", "gzip", gz + "\x1f\x8c" + gz.substr(2),
       "corrupt compressed body: incorrect header check"},
      {"text after the last member", "gzip", gz + "after the stream",
       "corrupt compressed body: bytes after the last gzip member"},
      {"text after zero padding", "gzip", gz + std::string(4, '\0') + "x",
       "corrupt compressed body: bytes after the last gzip member"},
      {"a second zlib stream", "deflate", zlib + zlib,
       "corrupt compressed body: bytes after the end of the deflate stream"},
      {"text after raw deflate", "deflate", compressed("abc", -15) + "x",
       "corrupt compressed body: bytes after the end of the deflate stream"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(failure_of(r.encoding, r.body), r.failure);
  }
  EXPECT_EQ(decoded("gzip", "", 1), "");  // an empty body, as a redirect may send
}

// As many codings as libcurl takes, and no more: each is a stage of its own,
// and a server could list thousands.
TEST(ContentCoding, TakesAtMostFiveCodings) {
  std::string six = "gzip";
  for (int i = 1; i < 6; ++i) six += ", gzip";
  std::string hundreds = "gzip";
  for (int i = 1; i < 600; ++i) hundreds += ",gzip";
  struct row {
    const char* label;
    std::string encoding;
    const char* result;
  };
  const row rows[] = {
      {"five, identity among them", "gzip, gzip, identity, gzip, gzip", "4 stages"},
      {"five with empty list elements", ", gzip,, gzip, gzip, gzip, gzip,", "5 stages"},
      {"six", six, "more than 5 content codings"},
      {"six, identity among them", "identity, " + six.substr(6), "more than 5 content codings"},
      {"six with an unknown one", "br, " + six.substr(6) + ", gzip", "more than 5 content codings"},
      {"six hundred", hundreds, "more than 5 content codings"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    std::string result;
    try {
      result = std::to_string(decoder_for(r.encoding).stages.size()) + " stages";
    } catch (const std::runtime_error& e) {
      result = e.what();
    }
    EXPECT_EQ(result, r.result);
  }
}

// The bound counts the whole body, not one member at a time, and holds the
// coded body too: members or padding that decode to nothing cannot go on forever.
TEST(ContentCoding, SizeBoundSpansMembers) {
  const std::string part(600, 'p');
  const std::string two_parts = compressed(part, 31) + compressed(part, 31);
  std::string empty_members;
  while (empty_members.size() < 5000) empty_members += compressed("", 31);
  struct row {
    const char* label;
    std::string body;
    std::size_t max_size;
    const char* want;
  };
  const row rows[] = {
      {"two members at the bound", two_parts, 1200, "decoded"},
      {"two members one byte over", two_parts, 1199, "body larger than 1199 bytes"},
      {"the first member over", two_parts, 600, "body larger than 600 bytes"},
      {"empty members beyond the bound", empty_members, 1000, "body larger than 1000 bytes"},
      {"padding beyond the bound", compressed("x", 31) + std::string(2000, '\0'), 1000,
       "body larger than 1000 bytes"},
      {"padding within the bound", compressed("x", 31) + std::string(900, '\0'), 1000, "decoded"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    content_decoder decoder = decoder_for("gzip");
    decoder.max_size = r.max_size;
    std::string out;
    std::string result = "decoded";
    try {
      for (std::size_t i = 0; i < r.body.size(); i += 100)
        decode_piece(decoder, std::string_view(r.body).substr(i, 100), out);
      decode_finish(decoder, out);
    } catch (const std::runtime_error& e) {
      result = e.what();
    }
    EXPECT_EQ(result, r.want);
    EXPECT_LE(out.size(), r.max_size);
  }
}
