// Undoing content codings while a body arrives. The input is a
// Content-Encoding value, a line feed, then the body ("gzip, deflate\n<bytes>");
// a value that starts with "chunked/" ("chunked/gzip") frames the body in
// chunks too. The body's first byte also sets the size of the pieces it
// arrives in. A body must decode the same, or fail the same, whatever its pieces.
//
// The same input also drives a round trip: its last bytes choose how its
// first bytes are compressed (gzip in one or more members, deflate raw or
// zlib-wrapped, or both stacked; level, window, memory level, strategy and
// flush points all vary) and, at times, framed in chunks of random sizes
// with extensions, trailer fields and either line end; the body, fed in
// pieces of varying size, must decode to exactly those bytes.

#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "site/content_coding.h"
#include "tests/support/compress.h"

namespace {

constexpr std::size_t max_size = 1 << 20;
constexpr std::string_view chunked_prefix = "chunked/";

// The Content-Encoding value of a fuzz input's first line, and whether it
// asks for chunked framing too.
struct codings {
  std::string_view encoding;
  bool chunked = false;
};

codings codings_of(std::string_view line) {
  if (line.substr(0, chunked_prefix.size()) == chunked_prefix)
    return {line.substr(chunked_prefix.size()), true};
  return {line, false};
}

// The decoded body, or nothing when decoding failed or the codings were refused
// (more than the program takes).
std::optional<std::string> decoded(codings coded, std::string_view body, std::size_t piece) {
  std::string out;
  try {
    site::body_decoder decoder = site::decoder_for(coded.encoding, coded.chunked);
    decoder.max_size = max_size;
    for (std::size_t i = 0; i < body.size(); i += piece)
      site::decode_piece(decoder, body.substr(i, piece), out);
    site::decode_finish(decoder, out);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  require(out.size() <= max_size, "the decoded body stays within max_size");
  return out;
}

enum class wrapper { gzip, zlib, raw };

compress_settings settings_for(wrapper kind, FuzzedDataProvider& provider) {
  compress_settings s;
  s.level = provider.ConsumeIntegralInRange(-1, 9);
  // zlib takes 8 only with its own wrapper (and then uses 9).
  const int window = provider.ConsumeIntegralInRange(kind == wrapper::zlib ? 8 : 9, 15);
  s.window_bits = kind == wrapper::gzip ? 16 + window : kind == wrapper::raw ? -window : window;
  s.mem_level = provider.ConsumeIntegralInRange(1, 9);
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  s.strategy = provider.PickValueInArray(strategies);
  return s;
}

// `data` compressed with `s`, handed to zlib in pieces with a random flush after each.
std::string compressed(std::string_view data, const compress_settings& s,
                       std::minstd_rand& random) {
  const int flushes[] = {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH, Z_BLOCK};
  deflater d(s);
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t piece = std::min<std::size_t>(data.size() - at, random() % 8192);
    d.add(data.substr(at, piece), flushes[random() % 5]);
    at += piece;
  }
  return d.finish();
}

// `data` as gzip members, split at random points (an empty member included at
// times), each with settings of its own, zero bytes now and then between and after.
std::string gzip_members(std::string_view data, FuzzedDataProvider& provider,
                         std::minstd_rand& random) {
  const std::size_t members = provider.ConsumeIntegralInRange(1, 8);
  std::vector<std::size_t> cuts = {0, data.size()};
  for (std::size_t i = 1; i < members; ++i)
    cuts.push_back(data.empty() ? 0 : random() % (data.size() + 1));
  std::sort(cuts.begin(), cuts.end());
  std::string out;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    out += compressed(data.substr(cuts[i], cuts[i + 1] - cuts[i]),
                      settings_for(wrapper::gzip, provider), random);
    if (random() % 4 == 0) out.append(random() % 600, '\0');
  }
  return out;
}

// `body` framed in chunks of random sizes (a leading zero, an upper-case
// digit, an extension or blanks now and then), with trailer fields at times,
// each line ended by CRLF or, as a recipient may take it, LF alone.
std::string chunk_framed(std::string_view body, std::minstd_rand& random) {
  const char* const extensions[] = {"", "", ";a=b", " ; q=\"x y\"", ";x", "\t;n=1", " "};
  const char* const line_end = random() % 4 == 0 ? "\n" : "\r\n";
  char size[32];
  std::string out;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n =
        std::min(body.size() - at, 1 + random() % (std::size_t{1} << (random() % 16)));
    const int width = static_cast<int>(random() % 8);  // leading zeros up to it
    if (random() % 2)
      std::snprintf(size, sizeof size, "%0*zx", width, n);
    else
      std::snprintf(size, sizeof size, "%0*zX", width, n);
    out += size;
    out += extensions[random() % 7];
    out += line_end;
    out += body.substr(at, n);
    out += line_end;
    at += n;
  }
  out += "0";
  out += line_end;
  if (random() % 3 == 0) out += std::string("X-Sum: 1") + line_end + "Content-Type:" + line_end;
  out += line_end;
  return out;
}

// The body decoded in pieces of random sizes, 1 byte to 64 KiB.
std::string decoded_in_pieces(codings coded, std::string_view body, std::minstd_rand& random) {
  site::body_decoder decoder = site::decoder_for(coded.encoding, coded.chunked);
  std::string out;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t piece = 1 + random() % (std::size_t{1} << (random() % 17));
    site::decode_piece(decoder, body.substr(at, piece), out);
    at += piece;
  }
  site::decode_finish(decoder, out);
  return out;
}

void check_round_trip(const std::uint8_t* input, std::size_t size) {
  FuzzedDataProvider provider(input, size);
  std::minstd_rand random(provider.ConsumeIntegral<std::uint32_t>());
  const int mode = provider.ConsumeIntegralInRange(0, 3);
  const char* const gzip_names[] = {"gzip", "x-gzip", "GZIP", "X-Gzip"};
  const char* const deflate_names[] = {"deflate", "DEFLATE", "Deflate"};
  const char* const gzip_name = provider.PickValueInArray(gzip_names);
  const char* const deflate_name = provider.PickValueInArray(deflate_names);
  const wrapper deflate_kind = provider.ConsumeBool() ? wrapper::zlib : wrapper::raw;
  const std::string data = provider.ConsumeRemainingBytesAsString();
  std::string encoding;
  std::string body;
  if (mode == 0) {
    encoding = gzip_name;
    body = gzip_members(data, provider, random);
  } else if (mode == 1 || mode == 2) {
    encoding = deflate_name;
    body =
        compressed(data, settings_for(mode == 1 ? wrapper::zlib : wrapper::raw, provider), random);
    if (random() % 4 == 0) body.append(random() % 8, '\0');
  } else {
    encoding = std::string(deflate_name) + ", " + gzip_name;
    body = gzip_members(compressed(data, settings_for(deflate_kind, provider), random), provider,
                        random);
  }
  const bool chunked = random() % 3 == 0;
  if (chunked) body = chunk_framed(body, random);
  std::string out;
  try {
    out = decoded_in_pieces({encoding, chunked}, body, random);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    require(false, "what zlib compressed decodes");
  }
  require(out == data, "what zlib compressed decodes to the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_round_trip(data, size);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_feed = input.find('\n');
  if (line_feed == std::string_view::npos || line_feed + 1 == input.size()) return 0;
  const codings coded = codings_of(input.substr(0, line_feed));
  const std::string_view body = input.substr(line_feed + 1);
  const std::size_t piece = 1 + static_cast<unsigned char>(body.front()) % 64;
  const std::optional<std::string> whole = decoded(coded, body, body.size());
  require(decoded(coded, body, piece) == whole, "the pieces a body comes in change nothing");
  bool no_coding = false;
  try {
    no_coding = site::decodes_nothing(site::decoder_for(coded.encoding, coded.chunked));
  } catch (const std::runtime_error&) {
    require(!whole, "refused codings decode nothing");
  }
  if (no_coding) require(whole == body, "no coding keeps the body as it is");
  return 0;
}
