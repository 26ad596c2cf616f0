#include <string>
#include <string_view>
#include <vector>

#include "site/proxy_setting_internal.h"
#include "text/ascii.h"

namespace site {

namespace {

// Pieces of a list separated by ";" or blanks, as written.
std::vector<std::string> entries(std::string_view list) {
  std::vector<std::string> out;
  std::string piece;
  for (const char c : std::string(list) + ";") {
    if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!piece.empty()) out.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  return out;
}

// A bypass pattern as Windows writes it: "*" matches any run of characters.
bool matches(std::string_view pattern, std::string_view host) {
  if (pattern.empty()) return host.empty();
  if (pattern.front() == '*')
    return matches(pattern.substr(1), host) || (!host.empty() && matches(pattern, host.substr(1)));
  return !host.empty() && pattern.front() == host.front() &&
         matches(pattern.substr(1), host.substr(1));
}

// True for a scheme name (RFC 3986: a letter, then letters, digits, "+",
// "-" or "."). Only such a name before an entry's first "=" makes the entry
// one scheme's: "https=h:1" is, "User:dG9rZW4=@h:1" (a password ending in
// "=") is a proxy for every scheme.
bool is_scheme_name(std::string_view text) {
  if (text.empty() || text::ascii_lower(text.front()) < 'a' ||
      text::ascii_lower(text.front()) > 'z')
    return false;
  for (const char c : text) {
    const char l = text::ascii_lower(c);
    if (!((l >= 'a' && l <= 'z') || text::is_digit(c) || c == '+' || c == '-' || c == '.'))
      return false;
  }
  return true;
}

}  // namespace

bool bypassed_in_setting(std::string_view bypass_list, std::string_view host) {
  const std::string lower = text::ascii_lowered(host);
  for (const std::string& entry : entries(bypass_list)) {
    const std::string pattern = text::ascii_lowered(entry);
    if (pattern == "<local>" ? lower.find('.') == std::string::npos : matches(pattern, lower))
      return true;
  }
  return false;
}

std::string proxy_in_setting(std::string_view list, std::string_view scheme) {
  std::string chosen;
  for (const std::string& entry : entries(list)) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos || !is_scheme_name(std::string_view(entry).substr(0, equals))) {
      if (chosen.empty()) chosen = entry;
    } else if (text::equal_ignoring_case(std::string_view(entry).substr(0, equals), scheme)) {
      chosen = entry.substr(equals + 1);
      break;
    }
  }
  if (chosen.empty() || chosen.find("://") != std::string::npos) return chosen;
  return "http://" + chosen;
}

}  // namespace site
