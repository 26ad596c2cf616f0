#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "site/json.h"

#ifndef JSON_CORPUS_DIR
#error "JSON_CORPUS_DIR must name the folder of JSON conformance files"
#endif

namespace {

using kind = json_value::kind;

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD, the way
// the page text reaches the reader.
std::string utf8_with_replacement(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = lead < 0x80   ? 1
                               : lead < 0xC2 ? 0
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                               : lead < 0xF5 ? 4
                                             : 0;
    // Allowed range of the second byte; it rules out overlong forms,
    // surrogates and code points above U+10FFFF.
    const unsigned low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    std::size_t n = 1;
    for (; n < length && i + n < bytes.size(); ++n) {
      const auto next = static_cast<unsigned char>(bytes[i + n]);
      if (next < (n == 1 ? low : 0x80) || next > (n == 1 ? high : 0xBF)) break;
    }
    if (length != 0 && n == length)
      out.append(bytes, i, n);
    else
      out += "\xEF\xBF\xBD";
    i += n;
  }
  return out;
}

bool accepts(const std::string& text) {
  try {
    parse_json(text);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

std::string parse_error(const std::string& text) {
  try {
    parse_json(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(accepted)";
}

}  // namespace

TEST(ParseJson, ConformanceCorpus) {
  const std::set<std::string> extra_numbers = {"n_number_NaN.json", "n_number_infinity.json",
                                               "n_number_minus_infinity.json"};
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(JSON_CORPUS_DIR)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    ++files;
    SCOPED_TRACE(name);
    const bool accepted = accepts(utf8_with_replacement(read_bytes(entry.path())));
    if (name.starts_with("y_") || extra_numbers.contains(name)) {
      EXPECT_TRUE(accepted);
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(accepted);
    }
  }
  EXPECT_GT(files, 300);
}

TEST(ParseJson, ScalarValues) {
  struct row {
    std::string json;
    kind type;
    std::string text;
    bool boolean;
  };
  const row rows[] = {
      {"123456789012345678901234567890123", kind::number, "123456789012345678901234567890123",
       false},
      {" -0 ", kind::number, "-0", false},
      {"-1.50E+07", kind::number, "-1.50E+07", false},
      {"NaN", kind::number, "NaN", false},
      {"-Infinity", kind::number, "-Infinity", false},
      {"\t\r\ntrue", kind::boolean, "", true},
      {"false", kind::boolean, "", false},
      {"null", kind::null, "", false},
      {R"("a\"b\\c\/d\b\f\n\r\t")", kind::string, "a\"b\\c/d\b\f\n\r\t", false},
      {R"("\u0041\u00e9\u20AC")", kind::string, "A\xC3\xA9\xE2\x82\xAC", false},
      {R"("\uD83D\uDE00!")", kind::string, "\xF0\x9F\x98\x80!", false},
      {R"("\uDE00\uD83Dx")", kind::string, "\xEF\xBF\xBD\xEF\xBF\xBDx", false},
      {R"("\uDC00\uDFFF")", kind::string, "\xEF\xBF\xBD\xEF\xBF\xBD", false},
      {R"("\uD83D\u0041")", kind::string,
       "\xEF\xBF\xBD"
       "A",
       false},
      {R"("a\u0000b")", kind::string, std::string("a\0b", 3), false},
      {"\"\xE7\x8E\x8B\"", kind::string, "\xE7\x8E\x8B", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.json);
    const json_value v = parse_json(r.json);
    EXPECT_EQ(v.type, r.type);
    EXPECT_EQ(v.text, r.text);
    EXPECT_EQ(v.boolean, r.boolean);
  }
}

TEST(ParseJson, ContainersKeepOrderAndLaterDuplicateWins) {
  const json_value doc = parse_json(R"({"b": 1, "a": [true, "x", []], "b": {"c": null}})");
  ASSERT_EQ(doc.type, kind::object);
  ASSERT_EQ(doc.members.size(), 3u);
  EXPECT_EQ(doc.members[0].first, "b");
  EXPECT_EQ(doc.members[0].second.text, "1");
  EXPECT_EQ(doc.members[1].first, "a");
  EXPECT_EQ(doc.members[2].first, "b");

  const json_value* b = find_member(doc, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->type, kind::object);
  EXPECT_NE(find_member(*b, "c"), nullptr);

  const json_value* a = find_member(doc, "a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items.size(), 3u);
  EXPECT_EQ(a->items[0].type, kind::boolean);
  EXPECT_EQ(a->items[1].text, "x");
  EXPECT_EQ(a->items[2].type, kind::array);

  EXPECT_EQ(find_member(doc, "B"), nullptr);
  EXPECT_EQ(find_member(*a, "b"), nullptr);
}

TEST(ParseJson, RejectsWithOffset) {
  struct row {
    std::string json;
    std::string message;
  };
  const row rows[] = {
      {"", "offset 0: expected a value"},
      {"\xEF\xBB\xBF{}", "offset 0: byte order mark"},
      {"{} x", "offset 3: unexpected text after the document"},
      {"{}\f", "offset 2: unexpected text after the document"},
      {R"({"a" 1})", "offset 5: expected ':'"},
      {R"({"a":1 "b":2})", "offset 7: expected ',' or '}'"},
      {"{1:2}", "offset 1: expected a member name"},
      {"[1,]", "offset 3: expected a value"},
      {"[1 2]", "offset 3: expected ',' or ']'"},
      {"012", "offset 1: unexpected text after the document"},
      {"-", "offset 1: expected a digit"},
      {"1.e5", "offset 2: expected a digit"},
      {"-NaN", "offset 1: expected a digit"},
      {"\"abc", "offset 4: unterminated string"},
      {"\"a\tb\"", "offset 2: control character in string"},
      {R"("\x")", "offset 2: invalid escape"},
      {R"("\u12G4")", "offset 3: expected four hex digits"},
      {std::string(100000, '['), "nesting deeper than"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.json.substr(0, 20));
    EXPECT_NE(parse_error(r.json).find(r.message), std::string::npos) << parse_error(r.json);
  }
  EXPECT_TRUE(accepts(std::string(500, '[') + std::string(500, ']')));
}

TEST(TextForm, StringsAndIntegersOnly) {
  struct row {
    std::string json;
    std::optional<std::string> want;
  };
  const row rows[] = {
      {R"("Li Bai")", "Li Bai"},
      {R"("")", ""},
      {"98765432109876543210987654321", "98765432109876543210987654321"},
      {"0", "0"},
      {"-42", "-42"},
      {"-0", "0"},
      {"1.5", std::nullopt},
      {"1e2", std::nullopt},
      {"-0.0", std::nullopt},
      {"NaN", std::nullopt},
      {"-Infinity", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"a":1})", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.json);
    EXPECT_EQ(text_form(parse_json(r.json)), r.want);
  }
}
