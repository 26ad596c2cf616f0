#include <gtest/gtest.h>

#include <string>

#include "site/proxy_setting_internal.h"

namespace site {

// The current user's proxy list: scheme names match in any case, the proxy
// itself, its user and password above all, goes on as written.
TEST(ProxySetting, PassesTheProxyOnAsWritten) {
  struct row {
    const char* list;
    const char* scheme;
    const char* want;
  };
  const row rows[] = {
      {"User:PassWORD@Proxy.example:8080", "https", "http://User:PassWORD@Proxy.example:8080"},
      {"http=User:PassWORD@h:1;https=Other:SeCret@h:2", "https", "http://Other:SeCret@h:2"},
      {"http=User:PassWORD@h:1;https=Other:SeCret@h:2", "http", "http://User:PassWORD@h:1"},
      {"HTTPS=Other:SeCret@h:2", "https", "http://Other:SeCret@h:2"},
      {"HTTP://Alice:Pw@h:1", "http", "HTTP://Alice:Pw@h:1"},
      // One for all, wherever it stands, when the scheme has none of its own.
      {"all:1 https=b:2", "https", "http://b:2"},
      {"https=b:2;all:1", "http", "http://all:1"},
      {"https=b:2", "http", ""},
      {"", "https", ""},
      // An "=" in the password does not make an entry one scheme's: the text
      // before the first "=" is no scheme name.
      {"User:dG9rZW4=@h:1", "https", "http://User:dG9rZW4=@h:1"},
      {"User:a=b@h:1;https=b:2", "http", "http://User:a=b@h:1"},
      {"https=User:dG9rZW4=@h:2", "https", "http://User:dG9rZW4=@h:2"},
      {"http://User:dG9rZW4=@h:1", "https", "http://User:dG9rZW4=@h:1"},
      {"1http=h:1", "http", "http://1http=h:1"},
      {"socks5h=h:1;http=b:2", "socks5h", "http://h:1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.list) + " for " + r.scheme);
    EXPECT_EQ(proxy_in_setting(r.list, r.scheme), r.want);
  }
}

TEST(ProxySetting, BypassListMatchesInAnyCase) {
  struct row {
    const char* bypass;
    const char* host;
    bool bypassed;
  };
  const row rows[] = {
      {"*.Game.Example", "www.game.example", true},
      {"*.game.example", "WWW.GAME.EXAMPLE", true},
      {"<LOCAL>", "intranet", true},
      {"<local>", "www.game.example", false},
      {"*.other.example;<local>", "www.game.example", false},
      {"", "www.game.example", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.bypass) + " / " + r.host);
    EXPECT_EQ(bypassed_in_setting(r.bypass, r.host), r.bypassed);
  }
}

}  // namespace site
