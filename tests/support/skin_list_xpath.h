#pragma once

#include <string>
#include <string_view>
#include <vector>

// The reading of the skin list that defines it, for tests and fuzzing to
// check the program's own reading (skin_names_from) against: libxml2 builds
// the page's tree and evaluates
// //ul[@class="pic-pf-list pic-pf-list3"]/@data-imgname over it.
// Throws as skin_names_from does, and also when the evaluation fails, with
// libxml2's reason.
std::vector<std::string> skin_names_by_xpath(std::string_view page_text);
