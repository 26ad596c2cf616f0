#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace site {

// The parts of the skin list's reading (skin_list.cpp) that the tests share
// with their reference reading, tests/support/skin_list_xpath: libxml2's tree
// of the page with the XPath expression evaluated over it. Nothing but
// skin_list.cpp and the tests includes this header.

// How a page is handed to libxml2's HTML parser: its text as UTF-8, with the
// parser's options. The same for every reading of a page.
extern const char* const page_encoding;
extern const int page_options;

// The names in the list's attribute value: "A&0|B&1" gives {"A", "B"}, every
// piece between bars up to its first "&"; "" gives one empty name.
std::vector<std::string> names_in(std::string_view value);

// The failure of a page that gives no root element.
std::runtime_error no_root();

}  // namespace site
