#include <cstdlib>

#include "os/system_text.h"

namespace os {

// The system's texts here are those of the C library in the "C" locale, and
// libcurl's are built from them: nothing to convert.
std::string utf8_from_system_text(std::string_view text) { return std::string(text); }

void use_system_text_locale() {}

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace os
