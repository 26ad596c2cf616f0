#include <gtest/gtest.h>

#include <string>

#include "os/connect.h"

namespace os {

TEST(NumericAddress, TellsAddressesFromNames) {
  struct row {
    const char* text;
    bool want;
  };
  const row rows[] = {
      {"127.0.0.1", true}, {"::1", true},           {"fe80::1", true},
      {"10.1.2.3", true},  {"localhost", false},    {"www.game.example", false},
      {"[::1]", false},    {"127.0.0.1:80", false}, {"", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(is_numeric_address(r.text), r.want);
  }
}

// libcurl hands back the address it was given as a socket address of its
// own making: the same family, address and port is the same address.
TEST(SameAddress, ComparesFamilyAddressAndPort) {
  const socket_address v4 = system_addresses("127.0.0.1", 8080).front();
  const socket_address v6 = system_addresses("::1", 8080).front();
  EXPECT_EQ(v4.text, "127.0.0.1");
  EXPECT_EQ(v6.text, "::1");
  struct row {
    const char* label;
    socket_address other;
    bool want;
  };
  const row rows[] = {
      {"itself", v4, true},
      {"another port", system_addresses("127.0.0.1", 8081).front(), false},
      {"another address", system_addresses("127.0.0.2", 8080).front(), false},
      {"another family", v6, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(is_same_address(r.other.bytes.data(), r.other.bytes.size(), v4), r.want);
  }
  EXPECT_TRUE(is_same_address(v6.bytes.data(), v6.bytes.size(), v6));
  EXPECT_FALSE(is_same_address(v4.bytes.data(), 2, v4));
}

}  // namespace os
