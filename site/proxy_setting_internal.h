#pragma once

#include <string>
#include <string_view>

namespace site {

// The reading of the current user's proxy setting (WinHTTP's view of it),
// apart from the call on Windows that fetches it (proxy_win32.cpp); pure, so
// built and tested on every system.

// The proxy that the setting's proxy list names for a scheme, as libcurl
// takes it ("http://" put before one without a scheme); "" for none.
// "http=a:80;https=b:443" names one per scheme, "a:80" one for all; an
// entry is one scheme's only when a scheme name stands before its first "="
// ("User:dG9rZW4=@a:80" is one for all). The
// scheme names match in any case; the rest, user and password included,
// is passed on as written.
std::string proxy_in_setting(std::string_view list, std::string_view scheme);

// True when the setting's bypass list ("<local>;*.example") names the host:
// "*" stands for any run of characters, "<local>" for a name without a dot;
// letter case does not count.
bool bypassed_in_setting(std::string_view bypass_list, std::string_view host);

}  // namespace site
