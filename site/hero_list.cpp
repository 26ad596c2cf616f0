/*
 * Loads the hero list and turns its entries into heroes. The whole text is parsed and its top
 * level checked up front, while an entry's members are checked only once a walk reaches it. Ranges
 * and values point into the list's document, so the list must outlive them and stay in place.
 */
#include "site/hero_list.h"

#include <stdexcept>

#include "site/request.h"
#include "site/urls.h"
#include "text/report.h"

namespace site {

namespace {

// A repeated member counts by its last value, as find_member returns that one. The number 105
// gives "105", but 1.0 or 1e3 throws, since text_form accepts only digits after an optional minus.
std::string member_text(const json_value& element, const char* name, const std::string& where) {
  const std::optional<json_value> value = find_member(element, name);
  if (!value) throw std::runtime_error(where + " has no " + name);
  std::optional<std::string> text = text_form(*value);
  if (!text)
    throw std::runtime_error(where + ": " + name + " is neither a string nor a whole number");
  return std::move(*text);
}

}  // namespace

json_document hero_list_document(std::string text) {
  json_document document = parse_json(std::move(text));
  const json_value top = root_of(document);
  // An empty object or an empty string is read as no heroes, as [] is: a list
  // that is merely empty is no failure, whichever empty value stands for it.
  switch (json_kind_of(top)) {
    case json_kind::array:
      return document;
    case json_kind::object:
      if (members_of(top).empty()) return parse_json("[]");
      break;
    case json_kind::string:
      if (json_text_of(top).empty()) return parse_json("[]");
      break;
    default:
      break;
  }
  throw std::runtime_error("the hero list is not a JSON array");
}

hero_list read_hero_list() {
  std::string text = fetch_text(url_json);
  // The fetch stays outside the try, so only parse and shape failures get this prefix.
  try {
    return hero_list{hero_list_document(std::move(text))};
  } catch (const std::exception& e) {
    throw std::runtime_error("hero list " + url_json + ": " + text::failure_text(e));
  }
}

hero_entry hero_entry_of(const json_value& element, std::size_t position) {
  const std::string where = "hero list entry " + std::to_string(position);
  if (json_kind_of(element) != json_kind::object)
    throw std::runtime_error(where + " is not an object");
  hero_entry hero;
  hero.ename = member_text(element, "ename", where);
  hero.cname = member_text(element, "cname", where);
  return hero;
}

json_range<hero_iterator> heroes_of(const hero_list& list) {
  const json_range<json_item_iterator> items = items_of(root_of(list.document));
  // The end's 0 is never compared: iterator equality looks at the item alone.
  return {{items.first, 1}, {items.last, 0}};
}

}  // namespace site
