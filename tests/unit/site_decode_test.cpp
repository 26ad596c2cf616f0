#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "site/decode.h"

namespace {

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  EXPECT_TRUE(in.good()) << name;
  return bytes.str();
}

}  // namespace

TEST(DeclaredEncoding, ReadsTheContentType) {
  struct row {
    const char* content_type;
    const char* want;
  };  // nullptr: detect
  const row rows[] = {
      {"application/json; charset=utf-8", "utf-8"},
      {"application/json;charset=\"GBK\"", "GBK"},
      {"text/html; CharSet = ' big5 ' ", "big5"},
      {"text/html; q=1; charset=gb2312", "gb2312"},
      {"text/html; charset=", ""},
      {"text/plain", "ISO-8859-1"},
      {" text/html ;", "ISO-8859-1"},
      {"application/x-text", "ISO-8859-1"},
      {"Text/Plain", nullptr},  // the letter case of "text" counts
      {"application/json", nullptr},
      {"", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.content_type);
    const std::optional<std::string> got = declared_encoding(r.content_type);
    if (r.want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, r.want);
    }
  }
}

TEST(DecodeDeclared, DecodesByTheDeclaration) {
  struct row {
    const char* name;
    const char* content_type;
    std::string bytes;
    std::string want;
  };
  const row rows[] = {
      {"charset given", "application/json; charset=GBK", "\xCB\xEF", "孙"},
      {"quoted charset", "application/json; charset=\"utf-8\"", "\xE5\xAD\x99", "孙"},
      {"unknown charset is UTF-8", "text/html; charset=no-such-thing", "\xE5\xAD\x99", "孙"},
      {"empty charset is UTF-8", "text/html; charset=", "\xE5\xAD\x99", "孙"},
      {"options are not a name", "text/html; charset=\"UTF-16,version=1\"", "ab", "ab"},
      {"text/plain is Latin-1", "text/plain", "\xE5\xAD\x99", "\xC3\xA5\xC2\xAD\xC2\x99"},
      {"Latin-1 keeps a BOM as three characters", "text/plain", "\xEF\xBB\xBF[]",
       "\xC3\xAF\xC2\xBB\xC2\xBF[]"},
      {"UTF-8 keeps a BOM", "application/json; charset=utf-8", "\xEF\xBB\xBF[]", "\xEF\xBB\xBF[]"},
      {"no Content-Type: detection drops a BOM", "", "\xEF\xBB\xBF[1]", "[1]"},
      // Found by fuzzing: only the first mark goes; a second is text (U+FEFF).
      {"detection drops one BOM only", "", "\xEF\xBB\xBF\xEF\xBB\xBF[1]", "\xEF\xBB\xBF[1]"},
      {"empty body", "application/json; charset=utf-8", "", ""},
      // One U+FFFD per maximal ill-formed subpart: E1 80 is one subpart, the
      // lone continuation bytes are one each, F4 90 and C0 are never valid.
      {"ill-formed UTF-8", "text/html; charset=utf-8",
       "a\xE1\x80"
       "b\x80\x80"
       "c\xF4\x90\x80\x80"
       "d\xC0\xAF",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"
       "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "d\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a truncated sequence at the end", "text/html; charset=utf-8", "ok\xE5\xAD",
       "ok\xEF\xBF\xBD"},
      {"ill-formed GBK", "text/html; charset=gbk", "\xCB\xEF\x81\x20", "孙\xEF\xBF\xBD "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(decode_declared(r.content_type, r.bytes), r.want);
  }
}

TEST(DecodeDetected, FollowsTheBytesNotTheMarkup) {
  const std::string gbk = read_fixture("pages/gbk_declares_utf8.html");
  const std::string text = decode_detected(gbk);
  EXPECT_NE(text.find("千金重弩&0|沉稳之力&1|末日机甲&2"), std::string::npos);
  EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);
  // Declared as UTF-8 the same bytes are mostly replacement characters.
  EXPECT_NE(decode_declared("text/html; charset=utf-8", gbk).find("\xEF\xBF\xBD"),
            std::string::npos);

  const std::string with_bom = read_fixture("pages/utf8_bom.html");
  const std::string bom_text = decode_detected(with_bom);
  EXPECT_EQ(bom_text.substr(0, 15), "<!DOCTYPE html>");
  EXPECT_NE(bom_text.find("末日机甲"), std::string::npos);
}

TEST(DecodeDetected, NeverFails) {
  struct row {
    const char* label;
    std::string bytes;
    std::string want;
  };
  const row rows[] = {
      {"empty", "", ""},
      {"plain ascii", "plain ascii", "plain ascii"},
      // Byte order mark dropped; a lone lead surrogate, U+8180, an odd byte at the end.
      {"UTF-16LE noise", std::string("\xFF\xFE\x00\xD8\x80\x81\xC0", 7), "\uFFFD\u8180\uFFFD"},
      // No valid UTF-8: read as a single-byte set, U+00E5 and U+00AD.
      {"cut UTF-8", "abc\xE5\xAD", "abc\u00E5\u00AD"},
      {"lone continuation bytes", "\x80\x80\x80", "\u20AC\u20AC\u20AC"},  // windows-1252
      {"NUL bytes", std::string("a\0b\0", 4), std::string("a\0b\0", 4)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(decode_detected(r.bytes), r.want);
  }
}
