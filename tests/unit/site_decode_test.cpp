#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "site/decode.h"
#include "tests/unit/test_support.h"

namespace site {

namespace {

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  EXPECT_TRUE(in.good()) << name;
  return bytes.str();
}

// The reference tables of tests/data/single_byte_pages.txt (made by
// make_single_byte_pages.py beside it, from Python's codecs): a name, then
// the characters of bytes 00 to FF in hex.
struct single_byte_page {
  std::string name;
  std::vector<char32_t> characters;
};

std::vector<single_byte_page> read_single_byte_pages() {
  std::istringstream in(read_fixture("single_byte_pages.txt"));
  std::vector<single_byte_page> pages;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.find(' ') == std::string::npos) {
      pages.push_back({line, {}});
      continue;
    }
    std::istringstream numbers(line);
    unsigned long character = 0;
    while (numbers >> std::hex >> character) pages.back().characters.push_back(character);
  }
  return pages;
}

// The reference's characters in UTF-8, written by ICU rather than by the code
// under test.
std::string utf8_of(char32_t c) {
  std::string out;
  icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(out);
  return out;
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
    SCOPED_ROW(r.content_type);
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
    SCOPED_ROW(r.name);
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

  // EUC-KR, which uchardet 0.0.7 names "UHC", a name ICU does not know.
  const std::string korean = decode_detected(read_fixture("pages/euckr_declares_utf8.html"));
  EXPECT_NE(korean.find("천금의 석궁&0|침착한 힘&1|종말의 기갑&2"), std::string::npos);
  EXPECT_EQ(korean.find("\xEF\xBF\xBD"), std::string::npos);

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
    SCOPED_ROW(r.label);
    EXPECT_EQ(decode_detected(r.bytes), r.want);
  }
}

TEST(DecodeDetected, DropsOneByteOrderMarkOnly) {
  struct row {
    const char* label;
    std::string mark;  // the byte order mark, which is also U+FEFF
    std::string text;  // "[1]"
  };
  const row rows[] = {
      {"UTF-8", "\xEF\xBB\xBF", "[1]"},
      {"UTF-16LE", "\xFF\xFE", std::string("[\0001\000]\000", 6)},
      {"UTF-16BE", "\xFE\xFF", std::string("\000[\0001\000]", 6)},
      {"UTF-32LE", std::string("\xFF\xFE\0\0", 4), std::string("[\0\0\0001\0\0\0]\0\0\0", 12)},
      {"UTF-32BE", std::string("\0\0\xFE\xFF", 4), std::string("\0\0\0[\0\0\0001\0\0\0]", 12)},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.label);
    EXPECT_EQ(decode_detected(r.mark + r.text), "[1]");
    // A text that begins with U+FEFF is not the text without it (an invalid hero list).
    EXPECT_EQ(decode_detected(r.mark + r.mark + r.text), "\xEF\xBB\xBF[1]");
  }
}

// Every name uchardet gives: those its library holds (0.0.7, as `strings`
// shows them in libuchardet.so.0) and those its later releases document
// (0.0.8: UTF-16 and UTF-32 by byte order, the unusual UCS-4 orders, IBM865).
TEST(DecodeAsDetected, EveryDetectableNameHasADecoder) {
  const char* const names[] = {
      "ASCII",
      "UTF-8",
      "UTF-16",
      "UTF-32",
      "UTF-16BE",
      "UTF-16LE",
      "UTF-32BE",
      "UTF-32LE",
      "X-ISO-10646-UCS-4-3412",
      "X-ISO-10646-UCS-4-2143",
      "BIG5",
      "EUC-JP",
      "EUC-KR",
      "EUC-TW",
      "GB18030",
      "HZ-GB-2312",
      "ISO-2022-CN",
      "ISO-2022-JP",
      "ISO-2022-KR",
      "SHIFT_JIS",
      "UHC",
      "IBM852",
      "IBM855",
      "IBM865",
      "IBM866",
      "ISO-8859-1",
      "ISO-8859-2",
      "ISO-8859-3",
      "ISO-8859-4",
      "ISO-8859-5",
      "ISO-8859-6",
      "ISO-8859-7",
      "ISO-8859-8",
      "ISO-8859-9",
      "ISO-8859-10",
      "ISO-8859-11",
      "ISO-8859-13",
      "ISO-8859-15",
      "ISO-8859-16",
      "KOI8-R",
      "MAC-CENTRALEUROPE",
      "MAC-CYRILLIC",
      "TIS-620",
      "VISCII",
      "WINDOWS-1250",
      "WINDOWS-1251",
      "WINDOWS-1252",
      "WINDOWS-1253",
      "WINDOWS-1255",
      "WINDOWS-1256",
      "WINDOWS-1257",
      "WINDOWS-1258",
  };
  for (const char* name : names) {
    SCOPED_ROW(name);
    const std::string converter(converter_for_detected(name));
    if (converter.empty()) {
      // Decoded by the program's own table: a byte of the upper half is no U+FFFD.
      EXPECT_EQ(decode_as_detected(name, "\xC0").find("\xEF\xBF\xBD"), std::string::npos);
      continue;
    }
    UErrorCode status = U_ZERO_ERROR;
    UConverter* opened = ucnv_open(converter.c_str(), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << converter << ": " << u_errorName(status);
    ucnv_close(opened);
  }
}

TEST(DecodeAsDetected, DecodesTheSetsICUKnowsByAnotherNameOrNotAtAll) {
  struct row {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const row rows[] = {
      {"UHC", "\x8C\x63\xB9\xE6\xB0\xA2\xC7\xCF\x20\xC7\xD1\xB1\xB9\xBE\xEE", "똠방각하 한국어"},
      {"GB2312", "\x81\x39\xEE\x39\xCB\xEF", "㐀孙"},  // beyond GB2312 too
      {"VISCII", "\x54\x69\xAA\x6E\x67\x20\x56\x69\xAE\x74\x02\x1E", "Tiếng ViệtẲỴ"},
      {"ISO-8859-16", "\xBA\x74\x69\x69\x6E\xFE\xE3\x2C\x20\xDE\x61\x72\xE3\xA4", "știință, Țară€"},
      // U+FEFF, "[", U+00E9, "]" in each order; the mark dropped.
      {"X-ISO-10646-UCS-4-3412", std::string("\xFE\xFF\0\0\0[\0\0\0\xE9\0\0\0]\0\0", 16), "[é]"},
      {"X-ISO-10646-UCS-4-2143", std::string("\0\0\xFF\xFE\0\0[\0\0\0\xE9\0\0\0]\0", 16), "[é]"},
      {"X-ISO-10646-UCS-4-2143 cut short", std::string("\0\0\xFF\xFE\0\0[", 7), "\xEF\xBF\xBD"},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.name);
    const std::string name(std::string_view(r.name).substr(0, std::string_view(r.name).find(' ')));
    EXPECT_EQ(decode_as_detected(name, r.bytes), r.want);
  }
}

// Every byte of every single-byte code page the detector names, detected or
// declared, is the code page's own character; only a byte the code page
// leaves unassigned is U+FFFD.
TEST(DecodeAsDetected, MapsEveryByteAsItsCodePageDoes) {
  const std::vector<single_byte_page> pages = read_single_byte_pages();
  EXPECT_EQ(pages.size(), 32u);  // the file read whole
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  for (const single_byte_page& page : pages) {
    SCOPED_ROW(page.name);
    ASSERT_EQ(page.characters.size(), 256u);
    std::string want;
    for (const char32_t c : page.characters) want += utf8_of(c);
    const std::string detected = decode_as_detected(page.name, every_byte);
    EXPECT_EQ(decode_declared("text/html; charset=" + page.name, every_byte), detected);
    if (detected == want) continue;
    for (int b = 0; b < 256; ++b) {
      const std::string got = decode_as_detected(page.name, std::string(1, static_cast<char>(b)));
      EXPECT_EQ(got, utf8_of(page.characters[b])) << "byte " << std::hex << b;
    }
  }
}

}  // namespace site
