/*
 * Chooses the proxy for a request and masks that proxy's password in text. proxy_for reads the
 * environment, or turns to system_proxy_setting when no proxy variable is set; proxy_used then
 * takes the resulting proxy_choice and yields an empty string when bypasses_proxy finds the host
 * in the no_proxy list. Separately, without_proxy_password finds the password through password_in
 * and replaces it in a message. Nothing is kept between calls.
 */
#include "site/proxy.h"

#include <cstdint>
#include <optional>

#include "os/system_text.h"
#include "text/ascii.h"

namespace site {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = text::ascii_upper(c);
  return s;
}

// The variable's value as UTF-8, lower-case name first; an empty value
// counts as unset.
std::optional<std::string> variable(const std::string& lower_name) {
  for (const std::string& name : {lower_name, upper(lower_name)}) {
    std::optional<std::string> value = os::environment_variable(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

constexpr std::string_view mask = "***";

// Where the password of a proxy URL lies in it: the user information runs
// from after "://" (or the start) to the last "@", and its password from its
// first ":". A lone name ("http://token@h") counts as the password.
struct password_span {
  std::size_t begin;
  std::size_t size;
};

std::optional<password_span> password_in(std::string_view proxy) {
  const std::size_t scheme_end = proxy.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t at = proxy.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  const std::size_t colon = proxy.substr(start, at - start).find(':');
  const std::size_t begin = colon == std::string_view::npos ? start : start + colon + 1;
  if (begin == at) return std::nullopt;
  return password_span{begin, at - begin};
}

// "%XX" sequences as the bytes they stand for, as libcurl reads user information.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands; "%40" gives 4 * 16 + 0 = 64,
    // which is "@".
    if (text[i] == '%' && i + 2 < text.size() && text::hex_digit_value(text[i + 1]) >= 0 &&
        text::hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(text::hex_digit_value(text[i + 1]) * 16 +
                               text::hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view secret) {
  // An empty secret would be found at every position, and the loop would insert masks without end.
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + mask.size()))
    text.replace(at, secret.size(), mask);
}

// A dotted IPv4 address as a number: "10.0.0.1" gives 0x0a000001.
std::optional<std::uint32_t> ipv4_value(std::string_view text) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t at = 0;
  while (parts < 4) {
    std::size_t end = at;
    while (end < text.size() && end - at < 4 && text::is_digit(text[end])) ++end;
    // The scan takes up to four digits so that an overlong part shows up here; std::stoi then gets
    // one to three digits and cannot throw.
    if (end == at || end - at > 3) return std::nullopt;
    const int part = std::stoi(std::string(text.substr(at, end - at)));
    if (part > 255) return std::nullopt;
    value = value << 8 | static_cast<std::uint32_t>(part);
    ++parts;
    if (end == text.size()) break;
    if (text[end] != '.') return std::nullopt;
    at = end + 1;
  }
  if (parts != 4 || at > text.size()) return std::nullopt;
  return value;
}

bool ipv4_entry_matches(std::string_view entry, std::uint32_t host) {
  const std::size_t slash = entry.find('/');
  const std::optional<std::uint32_t> net = ipv4_value(entry.substr(0, slash));
  if (!net) return false;
  int bits = 32;
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 2 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    bits = std::stoi(std::string(digits));
    if (bits > 32) return false;
  }
  const std::uint32_t mask_bits = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (*net & mask_bits) == (host & mask_bits);
}

std::string_view without_brackets(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    return text.substr(1, text.size() - 2);
  return text;
}

bool entry_matches(std::string_view entry, std::string_view host) {
  // The host's form picks the comparison: a numeric IPv4 host is tested only as an address, never
  // as a name suffix, and a host with a colon only as IPv6 text.
  if (const std::optional<std::uint32_t> v4 = ipv4_value(host))
    return ipv4_entry_matches(entry, *v4);
  if (host.find(':') != std::string_view::npos)
    return text::equal_ignoring_case(without_brackets(entry), host);
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty() || entry.size() > host.size()) return false;
  // For "img.example.com" and "example.com" tail is 4 and host[3] is a dot, so they match; for
  // "myexample.com" tail is 2 and host[1] is "y", so they do not.
  const std::size_t tail = host.size() - entry.size();
  return text::equal_ignoring_case(host.substr(tail), entry) &&
         (tail == 0 || host[tail - 1] == '.');
}

}  // namespace

bool bypasses_proxy(std::string_view no_proxy, std::string_view host) {
  if (no_proxy == "*") return true;
  host = without_brackets(host);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::size_t at = 0;
  while (at < no_proxy.size()) {
    const std::size_t end = no_proxy.find_first_of(", \t", at);
    const std::string_view entry =
        no_proxy.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Separators in a row, as in "a, b", give empty entries, which are skipped.
    if (!entry.empty() && entry_matches(entry, host)) return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

std::string proxy_used(const proxy_choice& choice, std::string_view host) {
  return bypasses_proxy(choice.no_proxy, host) ? std::string() : choice.proxy;
}

std::string without_proxy_password(std::string_view text, std::string_view proxy) {
  std::string out(text);
  const std::optional<password_span> span = password_in(proxy);
  if (!span) return out;
  const std::string_view lead = proxy.substr(0, span->begin);
  const std::string_view password = proxy.substr(span->begin, span->size);
  // The proxy quoted up to its password, then the password, or as much of it
  // as the text holds: libcurl's detail has a bounded size and may end inside it.
  for (std::size_t at = lead.empty() ? std::string::npos : out.find(lead); at != std::string::npos;
       at = out.find(lead, at + 1)) {
    const std::size_t from = at + lead.size();
    std::size_t n = 0;
    while (n < password.size() && from + n < out.size() && out[from + n] == password[n]) ++n;
    if (n > 0 && (n == password.size() || from + n == out.size())) out.replace(from, n, mask);
  }
  // And anywhere else, as written or decoded.
  replace_all(out, password);
  // A message may quote the decoded form: for "p%40s", "p@s" is masked as well.
  replace_all(out, percent_decoded(password));
  return out;
}

proxy_choice proxy_for(std::string_view scheme, std::string_view host) {
  // One variable for any scheme is enough to rule out the system setting: with only https_proxy
  // set, an http request gets an empty proxy and goes direct. no_proxy alone does not count.
  const bool environment_speaks =
      variable("http_proxy") || variable("https_proxy") || variable("all_proxy");
  if (!environment_speaks) return system_proxy_setting(scheme, host);
  std::optional<std::string> proxy = variable(std::string(scheme) + "_proxy");
  if (!proxy) proxy = variable("all_proxy");
  return {proxy.value_or(""), variable("no_proxy").value_or("")};
}

}  // namespace site
