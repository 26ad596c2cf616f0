// Undoing content codings while a body arrives. The input is a
// Content-Encoding value, a line feed, then the body ("gzip, deflate\n<bytes>");
// the body's first byte also sets the size of the pieces it arrives in. A body
// must decode the same, or fail the same, whatever its pieces.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "site/content_coding.h"

namespace {

constexpr std::size_t max_size = 1 << 20;

// The decoded body, or nothing when decoding failed.
std::optional<std::string> decoded(std::string_view encoding, std::string_view body, std::size_t piece) {
  content_decoder decoder = decoder_for(encoding);
  decoder.max_size = max_size;
  std::string out;
  try {
    for (std::size_t i = 0; i < body.size(); i += piece)
      decode_piece(decoder, body.substr(i, piece), out);
    decode_finish(decoder, out);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  require(out.size() <= max_size, "the decoded body stays within max_size");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_feed = input.find('\n');
  if (line_feed == std::string_view::npos || line_feed + 1 == input.size()) return 0;
  const std::string_view encoding = input.substr(0, line_feed);
  const std::string_view body = input.substr(line_feed + 1);
  const std::size_t piece = 1 + static_cast<unsigned char>(body.front()) % 64;
  const std::optional<std::string> whole = decoded(encoding, body, body.size());
  require(decoded(encoding, body, piece) == whole, "the pieces a body comes in change nothing");
  if (decoder_for(encoding).stages.empty()) require(whole == body, "no coding keeps the body as it is");
  return 0;
}
