#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "text/ascii.h"

namespace site {

// The failure of a response that breaks HTTP's grammar: "malformed response: <why>".
inline std::runtime_error malformed_response(std::string_view why) {
  return std::runtime_error("malformed response: " + std::string(why));
}

// Text as HTTP header fields and host names are read: the blanks around a value are not part
// of it, and names and tokens match in any letter case (ASCII only).

// The text without the spaces, tabs, CRs and LFs around it.
inline std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The first item of a comma-separated field value ("gzip, chunked" gives "gzip"), without
// its blanks; the item and its comma are taken off `list`. An empty item is empty.
inline std::string_view take_list_item(std::string_view& list) {
  const std::size_t comma = list.find(',');
  const std::string_view item = trim_blanks(list.substr(0, comma));
  list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  return item;
}

// A byte of a token (RFC 9110, 5.6.2), as field names and codings are made of: ASCII letters,
// digits and !#$%&'*+-.^_`|~.
inline bool is_token_char(char c) {
  if (text::is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace site
