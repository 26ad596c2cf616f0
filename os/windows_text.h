#pragma once

#include <string>
#include <string_view>

namespace os {

// Text at the Windows API's edge, shared by the Windows side of the seam.

// UTF-8 text as UTF-16, for the wide-character API.
std::wstring wide_from_utf8(std::string_view utf8);

// UTF-16 text from the wide-character API as UTF-8.
std::string utf8_from_wide(std::wstring_view wide);

// Text in the given code page (936 for GBK, CP_ACP for the ANSI code page) as
// UTF-8; a code page the system does not know gives the text with each
// ill-formed UTF-8 sequence as U+FFFD.
std::string utf8_from_code_page(std::string_view text, unsigned code_page);

// The system's text for an error code, as UTF-8 whatever the ANSI code page.
std::string system_message(unsigned long code);

}  // namespace os
