#pragma once

#include <string>
#include <string_view>

namespace text {

// ASCII as protocols and reports read and write it, one byte at a time, whatever
// the locale says.

// True for '0' to '9'.
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for a space or a tab, the blanks of HTTP's grammar.
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The value of a hex digit, in either case; -1 for any other byte.
inline int hex_digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the byte as "%XX", in upper-case hex: ESC gives "%1B".
inline void append_percent_byte(std::string& out, unsigned char byte) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  out += '%';
  out += hex[byte >> 4];
  out += hex[byte & 0x0F];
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

}  // namespace text
