#pragma once

#include <string>
#include <string_view>

namespace site {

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

// True when the no_proxy list sends `host` direct, read as libcurl reads it:
// "*" alone names every host; otherwise entries apart by commas or blanks, a
// host name matching itself and the names under it ("example.com" matches
// "img.example.com", not "myexample.com"; a leading or trailing dot is
// ignored), an IPv4 address or prefix ("10.0.0.0/8") matching numeric IPv4
// hosts, an IPv6 address matching that address. Letter case is ignored.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host);

// The proxy that a request to `host` goes through: choice.proxy, or empty
// when the choice's no_proxy list sends the host direct.
std::string proxy_used(const proxy_choice& choice, std::string_view host);

// The system's proxy setting for a scheme and host, outside the environment;
// empty where the platform has none.
proxy_choice system_proxy_setting(std::string_view scheme, std::string_view host);

// The text with the password of `proxy` (the secret part of its user
// information: after "user:", or a lone name) masked wherever the text
// quotes it, whole or cut short; the proxy's other parts stay. For the proxy
// "htttp://alice:S3cret@h:1", "Unsupported proxy scheme for 'htttp://alice:S3cret@h:1'"
// gives "Unsupported proxy scheme for 'htttp://alice:***@h:1'".
std::string without_proxy_password(std::string_view text, std::string_view proxy);

}  // namespace site
