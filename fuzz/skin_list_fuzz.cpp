// A hero page from its bytes to its skin names: decode_detected, then
// skin_names_from, as the run reads every hero's page.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "site/decode.h"
#include "site/skin_list.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_page_reader();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = decode_detected(std::string_view(reinterpret_cast<const char*>(data), size));
  require(is_utf8(text), "decoded text is UTF-8");
  try {
    const std::vector<std::string> names = skin_names_from(text);
    require(!names.empty(), "never an empty list");
    for (const std::string& name : names) {
      require(name.find('|') == std::string::npos, "a name holds no bar");
      require(name.find('&') == std::string::npos, "a name holds no ampersand");
      require(is_utf8(name), "a name is UTF-8");
    }
  } catch (const std::runtime_error& e) {
    require(std::string_view(e.what()) == "the page has no root element", "the one failure is a missing root");
  }
  return 0;
}
