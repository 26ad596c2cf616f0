#include <gtest/gtest.h>

#include "site/host_name.h"
#include "tests/unit/test_support.h"

namespace site {

TEST(AsciiHostName, ConvertsByUts46Nontransitional) {
  struct row {
    const char* host;
    const char* want;  // empty: refused
  };
  const row rows[] = {
      {"www.game.example", "www.game.example"},
      {"WWW.Game.Example", "WWW.Game.Example"},  // ASCII is left to libcurl as it is
      {"xn--bcher-kva.game.example", "xn--bcher-kva.game.example"},
      {"bücher.game.example", "xn--bcher-kva.game.example"},
      {"BÜCHER.Game.Example", "xn--bcher-kva.game.example"},
      // Nontransitional: "ß" and the final sigma stay, where IDNA 2003 made "ss" and "σ".
      {"faß.example", "xn--fa-hia.example"},
      {"βόλος.example", "xn--nxasmm1c.example"},
      // Full stops other than "." part labels too.
      {"bücher。example", "xn--bcher-kva.example"},
      {"例え.テスト", "xn--r8jz45g.xn--zckzah"},
      // The bidi rule: a label with a right-to-left letter must not mix in left-to-right ones.
      {"aא.example", ""},
      // A zero-width joiner that follows no virama.
      {"a\u200db.example", ""},
      // A character no host name may hold (private use).
      {"a\ue000b.example", ""},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.host);
    const ascii_host got = ascii_host_name(r.host);
    EXPECT_EQ(got.name, r.want);
    EXPECT_EQ(got.problem.empty(), *r.want != '\0') << got.problem;
  }
}

}  // namespace site
