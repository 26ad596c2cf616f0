#pragma once

#include <string>
#include <string_view>

// A text that libcurl or the system made, as UTF-8 for the console. Valid
// UTF-8 comes back as it is. On Windows anything else is read in the ANSI code
// page: libcurl builds its error texts there with the ANSI functions, so on a
// Chinese system they come as GBK. Elsewhere the text comes back as it is.
std::string utf8_from_system_text(std::string_view text);
