#pragma once

#include <cstddef>
#include <string>

#include "site/json.h"

namespace site {

// The two members of a hero list entry that the run uses, in their text forms.
struct hero_entry {
  std::string ename;  // the hero's identifier, as it goes into URLs
  std::string cname;  // the hero's display name, as it goes into labels
};

// The hero list as a document whose top level is an array: its elements, in
// order, are items_of(root_of(list)). An empty object or empty string gives an
// empty array. Throws std::runtime_error when the text is not one JSON document
// or its top level is not an array.
json_document hero_list_document(std::string text);

// The site's hero list, read whole; its entries are read as heroes one at a
// time, by a walk over heroes_of.
struct hero_list {
  json_document document;
};

// Fetches the site's hero list and reads it with hero_list_document.
hero_list read_hero_list();

// The entry at `position` (from 1) as a hero_entry: `ename` first, then `cname`.
// Throws std::runtime_error when the element is not an object, lacks either
// member, or a member is neither a string nor a whole number.
hero_entry hero_entry_of(const json_value& element, std::size_t position);

// Steps through a hero list's entries in order. An entry is read only when the
// walk reaches it, so the heroes before a broken entry are downloaded first:
// dereferencing gives hero_entry_of(entry, its position) and throws as that does.
struct hero_iterator {
  json_item_iterator item;
  std::size_t position = 1;

  hero_entry operator*() const { return hero_entry_of({item.document, item.at}, position); }
  hero_iterator& operator++() {
    ++item;
    ++position;
    return *this;
  }
  bool operator==(const hero_iterator& other) const { return item == other.item; }
};

// The heroes of the list, in order. Never throws.
json_range<hero_iterator> heroes_of(const hero_list& list);

}  // namespace site
