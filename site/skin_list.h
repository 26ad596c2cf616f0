#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace site {

// Sets up libxml2 once for the run: its parser state, and silence, so that
// nothing it says about a page's markup reaches the console.
void init_page_reader();

// The skin names in the page's skin list, in order; never empty. The value
// "A&0|B&1" of the list's data-imgname attribute gives {"A", "B"}; a page
// without the list gives one empty name. The list is what libxml2's HTML
// parser would build into the page's tree, read from the parser's events.
// Throws std::runtime_error when the page gives no root element, or when
// memory runs out while it is read.
std::vector<std::string> skin_names_from(std::string_view page_text);

// The names of a hero's skins, read from the hero's page.
std::vector<std::string> read_skin_list(std::string_view ename);

}  // namespace site
