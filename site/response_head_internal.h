#pragma once

#include <string_view>

#include "site/response_head.h"

namespace site {

// A whole head read at once, for the tests: the request reads its head line by
// line as libcurl hands it over (read_head_line).

// The head at the start of `bytes`: every line up to the end of the final
// section, read as read_head_line reads each. Throws as that does, and when
// `bytes` ends before that section does.
response_head read_response_head(std::string_view bytes);

}  // namespace site
