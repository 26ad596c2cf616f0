#include "site/proxy.h"

#include <cstdlib>
#include <optional>

#include "site/http_text.h"

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = ascii_upper(c);
  return s;
}

// The variable's value, lower-case name first; an empty value counts as unset.
const char* variable(const std::string& lower_name) {
  for (const std::string& name : {lower_name, upper(lower_name)}) {
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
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
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + mask.size()))
    text.replace(at, secret.size(), mask);
}

}  // namespace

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
  replace_all(out, percent_decoded(password));
  return out;
}

proxy_choice proxy_for(std::string_view scheme, std::string_view host) {
  const bool environment_speaks =
      variable("http_proxy") || variable("https_proxy") || variable("all_proxy");
  if (!environment_speaks) return system_proxy_setting(scheme, host);
  const char* proxy = variable(std::string(scheme) + "_proxy");
  if (proxy == nullptr) proxy = variable("all_proxy");
  const char* no_proxy = variable("no_proxy");
  return {proxy ? proxy : "", no_proxy ? no_proxy : ""};
}
