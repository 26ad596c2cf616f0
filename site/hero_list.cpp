#include "site/hero_list.h"

#include <stdexcept>

#include "site/request.h"
#include "site/urls.h"

namespace {

std::string member_text(const json_value& element, const char* name, const std::string& where) {
  const json_value* value = find_member(element, name);
  if (value == nullptr) throw std::runtime_error(where + " has no " + name);
  std::optional<std::string> text = text_form(*value);
  if (!text) throw std::runtime_error(where + ": " + name + " is neither a string nor a whole number");
  return std::move(*text);
}

}  // namespace

std::vector<json_value> hero_list_from(std::string_view text) {
  json_value document = parse_json(text);
  switch (document.type) {
    case json_value::kind::array:
      return std::move(document.items);
    case json_value::kind::object:
      if (document.members.empty()) return {};
      break;
    case json_value::kind::string:
      if (document.text.empty()) return {};
      break;
    default:
      break;
  }
  throw std::runtime_error("the hero list is not a JSON array");
}

std::vector<json_value> read_hero_list() {
  const std::string text = fetch_text(url_json);
  try {
    return hero_list_from(text);
  } catch (const std::exception& e) {
    throw std::runtime_error("hero list " + url_json + ": " + e.what());
  }
}

hero_entry take_hero(const json_value& element, std::size_t position) {
  const std::string where = "hero list entry " + std::to_string(position);
  if (element.type != json_value::kind::object) throw std::runtime_error(where + " is not an object");
  hero_entry hero;
  hero.ename = member_text(element, "ename", where);
  hero.cname = member_text(element, "cname", where);
  return hero;
}
