/*
 * Reads the current user's Windows proxy setting through WinHTTP and reduces it to one proxy for
 * the given scheme and host, or an empty choice.
 */
#include <windows.h>
#include <winhttp.h>

#include <string>

#include "os/windows_text.h"
#include "site/proxy.h"
#include "site/proxy_setting_internal.h"

namespace site {

proxy_choice system_proxy_setting(std::string_view scheme, std::string_view host) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};
  const std::string list = os::utf8_from_wide(config.lpszProxy ? config.lpszProxy : L"");
  const std::string bypass =
      os::utf8_from_wide(config.lpszProxyBypass ? config.lpszProxyBypass : L"");
  // The caller must free all three strings, the unused one too, once the needed text is copied.
  for (LPWSTR text : {config.lpszProxy, config.lpszProxyBypass, config.lpszAutoConfigUrl})
    if (text != nullptr) GlobalFree(text);
  const std::string proxy = proxy_in_setting(list, scheme);
  if (proxy.empty() || bypassed_in_setting(bypass, host)) return {};
  // The bypass list is already applied to this host, so no_proxy stays empty.
  return {proxy, ""};
}

}  // namespace site
