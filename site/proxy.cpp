#include "site/proxy.h"

#include <cstdlib>

#include "site/http_text.h"

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = ascii_upper(c);
  return s;
}

// The variable's value, lower-case name first; an empty value counts as unset.
const char* variable(const std::string& lower_name) {
  for (const std::string& name : {lower_name, upper(lower_name)}) {
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

}  // namespace

proxy_choice proxy_for(std::string_view scheme, std::string_view host) {
  const bool environment_speaks =
      variable("http_proxy") || variable("https_proxy") || variable("all_proxy");
  if (!environment_speaks) return system_proxy_setting(scheme, host);
  const char* proxy = variable(std::string(scheme) + "_proxy");
  if (proxy == nullptr) proxy = variable("all_proxy");
  const char* no_proxy = variable("no_proxy");
  return {proxy ? proxy : "", no_proxy ? no_proxy : ""};
}
