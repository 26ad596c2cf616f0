// A hero page from its bytes to its skin names: decode_detected, then
// skin_names_from, as the run reads every hero's page; and the same names
// from skin_names_by_xpath, the reading that defines them, for the decoded
// text and for the bytes as they came.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "site/decode.h"
#include "site/skin_list.h"
#include "tests/support/skin_list_xpath.h"

namespace {

using names = std::vector<std::string>;

// The names, or nothing when the reading fails; any failure other than a
// page without a root element breaks a promise.
std::optional<names> read(names (*reading)(std::string_view), std::string_view text) {
  try {
    return reading(text);
  } catch (const std::runtime_error& e) {
    require(std::string_view(e.what()) == "the page has no root element",
            "the one failure is a missing root");
    return std::nullopt;
  }
}

void require_same_as_xpath(std::string_view text, const std::optional<names>& from_events) {
  require(read(skin_names_by_xpath, text) == from_events,
          "the parser's events select what the XPath expression selects in the tree");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  site::init_page_reader();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = site::decode_detected(bytes);
  require(is_utf8(text), "decoded text is UTF-8");
  const std::optional<names> found = read(site::skin_names_from, text);
  if (found) {
    require(!found->empty(), "never an empty list");
    for (const std::string& name : *found) {
      require(name.find('|') == std::string::npos, "a name holds no bar");
      require(name.find('&') == std::string::npos, "a name holds no ampersand");
      require(is_utf8(name), "a name is UTF-8");
    }
  }
  require_same_as_xpath(text, found);
  if (bytes != text) require_same_as_xpath(bytes, read(site::skin_names_from, bytes));
  return 0;
}
