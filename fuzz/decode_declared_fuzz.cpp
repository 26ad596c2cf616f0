// Decoding by what a response declares. The input is a Content-Type value,
// a line feed, then the body ("text/html; charset=gbk\n<bytes>"); without a
// line feed it is all body, with no Content-Type.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "site/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_feed = input.find('\n');
  std::string_view content_type;
  if (line_feed != std::string_view::npos) {
    content_type = input.substr(0, line_feed);
    input.remove_prefix(line_feed + 1);
  }
  const std::string text = site::decode_declared(content_type, input);
  require(is_utf8(text), "decoded text is UTF-8");
  require(!input.empty() || text.empty(), "no body gives no text");
  return 0;
}
