#include <windows.h>
#include <winhttp.h>

#include <string>
#include <string_view>
#include <vector>

#include "os/windows_text.h"
#include "site/http_text.h"
#include "site/proxy.h"

namespace {

// Pieces of a list separated by ";" or blanks.
std::vector<std::string> entries(const std::string& list) {
  std::vector<std::string> out;
  std::string piece;
  for (const char c : list + ";") {
    if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!piece.empty()) out.push_back(piece);
      piece.clear();
    } else {
      piece += ascii_lower(c);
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

bool bypassed(const std::string& bypass_list, std::string_view host) {
  const std::string lower = ascii_lowered(host);
  for (const std::string& pattern : entries(bypass_list)) {
    if (pattern == "<local>" ? lower.find('.') == std::string::npos : matches(pattern, lower))
      return true;
  }
  return false;
}

// "http=a:80;https=b:443" names a proxy per scheme, "a:80" one for all.
std::string proxy_named(const std::string& list, std::string_view scheme) {
  std::string for_all;
  for (const std::string& entry : entries(list)) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      if (for_all.empty()) for_all = entry;
    } else if (entry.substr(0, equals) == scheme) {
      return entry.substr(equals + 1);
    }
  }
  return for_all;
}

}  // namespace

proxy_choice system_proxy_setting(std::string_view scheme, std::string_view host) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};
  const std::string list = utf8_from_wide(config.lpszProxy ? config.lpszProxy : L"");
  const std::string bypass = utf8_from_wide(config.lpszProxyBypass ? config.lpszProxyBypass : L"");
  for (LPWSTR text : {config.lpszProxy, config.lpszProxyBypass, config.lpszAutoConfigUrl})
    if (text != nullptr) GlobalFree(text);
  const std::string proxy = proxy_named(list, scheme);
  if (proxy.empty() || bypassed(bypass, host)) return {};
  return {proxy.find("://") == std::string::npos ? "http://" + proxy : proxy, ""};
}
