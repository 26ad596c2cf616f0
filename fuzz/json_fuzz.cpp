// The hero list reader: parse_json, find_member and text_form, then the
// hero list's own rules (hero_list_document, hero_entry_of) on the same bytes.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "site/hero_list.h"
#include "site/json.h"
#include "text/ascii.h"

namespace {

// A text form of a number is [-]digits without leading zeros and never "-0".
void check_text_form(const site::json_value& v) {
  const std::optional<std::string> form = site::text_form(v);
  if (site::json_kind_of(v) == site::json_kind::string) {
    require(form == site::json_text_of(v), "a string's text form is its value");
    return;
  }
  // Numbers and the other kinds may come without a text form; only a form that is there gets
  // checked.
  if (!form) return;
  require(site::json_kind_of(v) == site::json_kind::number,
          "only strings and numbers have a text form");
  // The view points into form, which outlives it. "-120" leaves "120", and a lone "-" leaves
  // nothing, which the next check catches.
  std::string_view digits = *form;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  require(!digits.empty(), "an integer's text form has digits");
  for (const char c : digits) require(text::is_digit(c), "an integer's text form is digits");
  // "0" passes by its length and "007" fails. With the sign gone "-0" would pass too, so the next
  // check looks at the whole form.
  require(digits.size() == 1 || digits.front() != '0', "no leading zero");
  require(*form != "-0", "minus zero reads as 0");
}

// Every value, with an explicit list of those still to see: a document may
// nest a thousand deep.
void walk(const site::json_document& document) {
  std::vector<site::json_value> pending{site::root_of(document)};
  while (!pending.empty()) {
    // Taken as a copy: pop_back and the pushes below would leave a reference into pending
    // dangling.
    const site::json_value v = pending.back();
    pending.pop_back();
    check_text_form(v);
    for (const site::json_value item : items_of(v)) pending.push_back(item);
    const auto members = site::members_of(v);
    const std::vector<site::json_member> list(members.begin(), members.end());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string name = site::json_text_of(list[i].name);
      const std::optional<site::json_value> found = site::find_member(v, name);
      // With {"a":1,"b":2,"a":3} both members named "a" expect the value at index 2, since the
      // last duplicate wins.
      std::size_t last = i;
      for (std::size_t j = i + 1; j < list.size(); ++j)
        if (json_text_of(list[j].name) == name) last = j;
      require(found && found->at == list[last].value.at, "a name finds its last member");
      pending.push_back(list[i].value);
    }
    // A lookup in anything but an object must come back empty; for an object the first operand
    // already holds, so a hit is allowed.
    require(site::json_kind_of(v) == site::json_kind::object || !site::find_member(v, ""),
            "only objects have members");
    require(json_kind_of(v) == site::json_kind::object || members.empty(),
            "only objects have members");
    require(json_kind_of(v) == site::json_kind::array || site::items_of(v).empty(),
            "only arrays have items");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    // Malformed input may end in a runtime_error with this prefix; an exception of another type is
    // not caught and stops the target.
    walk(site::parse_json(std::string(text)));
  } catch (const std::runtime_error& e) {
    require(std::string_view(e.what()).starts_with("invalid JSON at offset "),
            "parse errors say where");
  }
  // A list refused as a whole ends in the empty outer handler. The inner try takes one entry at a
  // time, so a refused entry does not keep later ones from being checked.
  try {
    const site::json_document document = site::hero_list_document(std::string(text));
    std::size_t position = 0;
    for (const site::json_value element : items_of(root_of(document))) {
      try {
        // Counted before the call, so refused entries count too: after one bad entry the next is
        // number 2.
        const site::hero_entry hero = hero_entry_of(element, ++position);
        require(text_form(*find_member(element, "ename")) == hero.ename, "ename is its text form");
      } catch (const std::runtime_error& e) {
        require(std::string_view(e.what()).starts_with("hero list entry "),
                "entry errors name the entry");
      }
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
