// The hero list reader: parse_json, find_member and text_form, then the
// hero list's own rules (hero_list_from, take_hero) on the same bytes.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "site/hero_list.h"
#include "site/json.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A text form of a number is [-]digits without leading zeros and never "-0".
void check_text_form(const json_value& v) {
  const std::optional<std::string> text = text_form(v);
  if (v.type == json_value::kind::string) {
    require(text == v.text, "a string's text form is its value");
    return;
  }
  if (!text) return;
  require(v.type == json_value::kind::number, "only strings and numbers have a text form");
  std::string_view digits = *text;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  require(!digits.empty(), "an integer's text form has digits");
  for (const char c : digits) require(is_digit(c), "an integer's text form is digits");
  require(digits.size() == 1 || digits.front() != '0', "no leading zero");
  require(*text != "-0", "minus zero reads as 0");
}

void walk(const json_value& v) {
  check_text_form(v);
  for (const json_value& item : v.items) walk(item);
  for (std::size_t i = 0; i < v.members.size(); ++i) {
    const json_value* found = find_member(v, v.members[i].first);
    std::size_t last = i;
    for (std::size_t j = i + 1; j < v.members.size(); ++j)
      if (v.members[j].first == v.members[i].first) last = j;
    require(found == &v.members[last].second, "a name finds its last member");
    walk(v.members[i].second);
  }
  require(v.type == json_value::kind::object || find_member(v, "") == nullptr,
          "only objects have members");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    walk(parse_json(text));
  } catch (const std::runtime_error& e) {
    require(std::string_view(e.what()).starts_with("invalid JSON at offset "), "parse errors say where");
  }
  try {
    const std::vector<json_value> list = hero_list_from(text);
    for (std::size_t i = 0; i < list.size(); ++i) {
      try {
        const hero_entry hero = take_hero(list[i], i + 1);
        require(text_form(*find_member(list[i], "ename")) == hero.ename, "ename is its text form");
      } catch (const std::runtime_error& e) {
        require(std::string_view(e.what()).starts_with("hero list entry "), "entry errors name the entry");
      }
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
