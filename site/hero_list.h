#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "site/json.h"

// The two members of a hero list entry that the run uses, in their text forms.
struct hero_entry {
  std::string ename;  // the hero's identifier, as it goes into URLs
  std::string cname;  // the hero's display name, as it goes into labels
};

// The elements of the hero list's top-level array, in order.
// Throws std::runtime_error when the text is not one JSON document or its top
// level is not an array (an empty object or empty string gives no elements).
std::vector<json_value> hero_list_from(std::string_view text);

// Fetches the site's hero list and reads it with hero_list_from.
std::vector<json_value> read_hero_list();

// The entry at `position` (from 1) as a hero_entry: `ename` first, then `cname`.
// Throws std::runtime_error when the element is not an object, lacks either
// member, or a member is neither a string nor a whole number.
hero_entry take_hero(const json_value& element, std::size_t position);
