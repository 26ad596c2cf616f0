#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace os {

// A text that libcurl or the system made, as UTF-8 for the console. Valid
// UTF-8 comes back as it is. On Windows anything else is read in the ANSI code
// page: libcurl builds its error texts there with the ANSI functions, so on a
// Chinese system they come as GBK. Elsewhere the text comes back as it is.
std::string utf8_from_system_text(std::string_view text);

// Lets the C library build its texts from the system's messages in the user's
// language. On Windows the C runtime starts in the "C" locale, where its wide-
// to-narrow conversion fails on any character outside ASCII: libcurl's texts
// from Schannel and the socket layer, made that way, would lose their reason
// on a Chinese system. Nothing to do elsewhere.
void use_system_text_locale();

// The value of an environment variable as UTF-8; none when it is not set.
// On Windows the environment is read in UTF-16 and converted: the narrow
// getenv gives it in the ANSI code page, where a letter outside that page
// becomes "?" (code page 1252) or goes out in another encoding (GBK under
// 936). Elsewhere the value's bytes as they are.
std::optional<std::string> environment_variable(const std::string& name);

}  // namespace os
