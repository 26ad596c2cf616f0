#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace site {

// The values of the data-imgname attribute of every ul element whose class is
// exactly "pic-pf-list pic-pf-list3", in document order, joined by ", ": what
// //ul[@class="pic-pf-list pic-pf-list3"]/@data-imgname selects in the tree
// that htmlReadMemory(text, size, nullptr, encoding, options) builds, read
// from libxml2's HTML parser events without building that tree. Empty when
// nothing matches; nullopt when the tree would have no root element.
std::optional<std::string> skin_list_value_from_events(std::string_view page_text,
                                                       const char* encoding, int options);

}  // namespace site
