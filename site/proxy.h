#pragma once

#include <string>
#include <string_view>

// The proxy for one request, as libcurl takes it.
struct proxy_choice {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // hosts reached directly even when `proxy` is set
};

// The proxy for a URL of the given scheme ("http" or "https"): from the
// variables <scheme>_proxy, then all_proxy, with no_proxy (each lower case
// first, then upper case); when no proxy variable is set at all, the
// system's own setting (Windows only).
proxy_choice proxy_for(std::string_view scheme, std::string_view host);

// The system's proxy setting for a scheme and host, outside the environment;
// empty where the platform has none.
proxy_choice system_proxy_setting(std::string_view scheme, std::string_view host);
