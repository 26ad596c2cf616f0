#pragma once

#include <string>
#include <string_view>

namespace site {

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

// The value of a hex digit, in either case; -1 for any other byte.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A blank as HTTP's grammar means it: a space or a tab.
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A byte of a token (RFC 9110, 5.6.2), as field names and codings are made of: ASCII letters,
// digits and !#$%&'*+-.^_`|~.
inline bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The letter in lower or upper case; every other byte as it is.
inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The text with its ASCII letters in lower case: "Host.Example" gives "host.example".
inline std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// True when the two texts are the same but for the case of ASCII letters.
inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace site
