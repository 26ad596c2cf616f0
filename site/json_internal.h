#pragma once

#include "site/json.h"

namespace site {

// What the tests read of a document beyond what the program does.

// true only for the word true. Never throws.
bool boolean_of(const json_value& v);

}  // namespace site
