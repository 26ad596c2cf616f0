#include <gtest/gtest.h>

#include <string>

#include "site/proxy.h"
#include "site/urls.h"
#include "tests/unit/test_support.h"

namespace site {

// libcurl's detail quotes a proxy it cannot use whole, as it was given.
TEST(ProxyPassword, IsMaskedWhereverTheTextQuotesIt) {
  struct row {
    const char* proxy;
    const char* text;
    const char* want;
  };
  const row rows[] = {
      {"htttp://alice:S3cret@127.0.0.1:1",
       "Unsupported proxy scheme for 'htttp://alice:S3cret@127.0.0.1:1'",
       "Unsupported proxy scheme for 'htttp://alice:***@127.0.0.1:1'"},
      {"socks6://alice:S3cret@h:1", "Unsupported proxy scheme for 'socks6://alice:S3cret@h:1'",
       "Unsupported proxy scheme for 'socks6://alice:***@h:1'"},
      {"http://alice:S3cret@h:70000", "Unsupported proxy syntax in 'http://alice:S3cret@h:70000'",
       "Unsupported proxy syntax in 'http://alice:***@h:70000'"},
      {"http://alice:S3 cret@h:1", "Unsupported proxy syntax in 'http://alice:S3 cret@h:1'",
       "Unsupported proxy syntax in 'http://alice:***@h:1'"},
      {"HTTP://alice:S3cret@h:1/", "'HTTP://alice:S3cret@h:1/'", "'HTTP://alice:***@h:1/'"},
      // No scheme: libcurl takes http.
      {"alice:S3cret@h:1", "in 'alice:S3cret@h:1'", "in 'alice:***@h:1'"},
      // The user information ends at the last "@"; its password starts at its first ":".
      {"http://alice:p@ss@h:1", "in 'http://alice:p@ss@h:1'", "in 'http://alice:***@h:1'"},
      {"http://alice:a:b@h:1", "in 'http://alice:a:b@h:1'", "in 'http://alice:***@h:1'"},
      {"http://alice:pa/ss@h:1", "in 'http://alice:pa/ss@h:1'", "in 'http://alice:***@h:1'"},
      // A lone name may be a token: it is the secret.
      {"http://t0ken@h:1", "in 'http://t0ken@h:1'", "in 'http://***@h:1'"},
      // Percent-encoded, and quoted elsewhere as written or decoded.
      {"http://alice:S%33cret@h:1", "in 'http://alice:S%33cret@h:1'", "in 'http://alice:***@h:1'"},
      {"http://alice:S%33cret@h:1", "S%33cret, S3cret", "***, ***"},
      {"http://alice:S3cret@h:1", "password S3cret for alice", "password *** for alice"},
      // Nothing to hide, or nothing quoted.
      {"http://127.0.0.1:1", "Unsupported proxy syntax in 'http://127.0.0.1:1'",
       "Unsupported proxy syntax in 'http://127.0.0.1:1'"},
      {"http://alice:@h:1", "in 'http://alice:@h:1'", "in 'http://alice:@h:1'"},
      {"http://alice:S3cret@127.0.0.1:1", "Failed to connect to 127.0.0.1 port 1",
       "Failed to connect to 127.0.0.1 port 1"},
      {"", "Could not resolve host: www.game.example", "Could not resolve host: www.game.example"},
      // The start of the password, not at the end of the text, is not the password.
      {"http://alice:S3cret@h:1", "'http://alice:S3c' and S3", "'http://alice:S3c' and S3"},
  };
  for (const row& r : rows) {
    SCOPED_ROW(std::string(r.proxy) + " | " + r.text);
    EXPECT_EQ(without_proxy_password(r.text, r.proxy), r.want);
  }
}

// libcurl's detail has a bounded size: a long password may be cut inside.
TEST(ProxyPassword, IsMaskedWhenTheQuoteEndsInsideIt) {
  const std::string password(300, 'k');
  const std::string proxy = "http://alice:" + password + "@h:1";
  const std::string quote = "Unsupported proxy syntax in '" + proxy + "'";
  const std::size_t before_password = quote.find(password);
  for (const std::size_t size :
       {before_password, before_password + 1, before_password + 20, std::size_t{255}}) {
    SCOPED_ROW(size);
    const std::string detail = quote.substr(0, size);
    const std::string want =
        size == before_password ? detail : "Unsupported proxy syntax in 'http://alice:***";
    EXPECT_EQ(without_proxy_password(detail, proxy), want);
  }
}

// The decision libcurl would take from no_proxy, taken by the program: the
// connection is opened ahead to the host it names.
TEST(NoProxy, SendsTheHostsItNamesDirect) {
  struct row {
    const char* no_proxy;
    const char* host;
    bool want;
  };
  const row rows[] = {
      {"", "www.game.example", false},
      {"*", "www.game.example", true},
      {"*", "10.1.2.3", true},
      {"www.game.example", "www.game.example", true},
      {"WWW.Game.Example", "www.game.example", true},
      {"game.example", "www.game.example", true},
      {".game.example", "www.game.example", true},
      {"game.example.", "www.game.example", true},
      {"game.example", "www.game.example.", true},
      {"me.example", "www.game.example", false},
      {"www.game.example", "game.example", false},
      {"other.example, img.game.example", "img.game.example", true},
      {"other.example img.game.example", "img.game.example", true},
      {"other.example,,img.game.example", "img.game.example", true},
      {"other.example", "img.game.example", false},
      {"*.game.example", "img.game.example", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/16", "10.1.2.3", false},
      {"0.0.0.0/0", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.30", false},
      {"1.2.3", "www.1.2.3", true},
      {"10.0.0.0/8", "ten.example", false},
      {"::1", "[::1]", true},
      {"[::1]", "::1", true},
      {"::1", "::2", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.no_proxy) + " | " + r.host);
    EXPECT_EQ(bypasses_proxy(r.no_proxy, r.host), r.want);
  }
}

// no_proxy is judged on the host the connection goes to, as libcurl reads
// the URL: a host written another way is the same host, and "010" is octal.
TEST(NoProxy, JudgesTheHostTheConnectionGoesTo) {
  struct row {
    const char* url;
    const char* no_proxy;
    bool want;
  };
  const row rows[] = {
      {"http://127.0.0.1:8/x", "127.0.0.1", true},
      {"http://2130706433:8/x", "127.0.0.1", true},
      {"http://127.1:8/x", "127.0.0.1", true},
      {"http://0x7f.0.0.1:8/x", "127.0.0.1", true},
      {"http://%31%32%37.0.0.1:8/x", "127.0.0.1", true},
      {"http://[0:0:0:0:0:0:0:1]:8/x", "::1", true},
      {"http://127.0.0.010:8/x", "127.0.0.10", false},
      {"http://127.0.0.010:8/x", "127.0.0.8", true},
      {"http://Img.Game.Example/x", "img.game.example", true},
  };
  for (const row& r : rows) {
    SCOPED_ROW(std::string(r.url) + " | " + r.no_proxy);
    EXPECT_EQ(bypasses_proxy(r.no_proxy, url_target_of(r.url).host), r.want);
  }
}

}  // namespace site
