#include "site/proxy.h"

namespace site {

// Outside Windows the environment is the only proxy setting.
proxy_choice system_proxy_setting(std::string_view, std::string_view) { return {}; }

}  // namespace site
