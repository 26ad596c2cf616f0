/*
 * Exercises the JSON reader in three ways: a folder of conformance files judged by their names,
 * tables of small documents with the expected value or failure, and nested documents walked
 * through items and members. Small helpers turn a parse into a yes or no, an error message or a
 * vector that can be indexed. JSON_CORPUS_DIR is fixed at build time, and the build stops without
 * it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "site/json_internal.h"
#include "tests/support/utf8.h"
#include "tests/unit/test_support.h"

#ifndef JSON_CORPUS_DIR
#error "JSON_CORPUS_DIR must name the folder of JSON conformance files"
#endif

namespace site {

namespace {

using kind = json_kind;

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty string, which the parser then rejects.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD, the way
// the page text reaches the reader.
std::string utf8_with_replacement(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const utf8_sequence sequence = utf8_sequence_at(bytes, i);
    if (sequence.valid)
      out.append(bytes, i, sequence.size);
    else
      out += "\xEF\xBF\xBD";
    // Valid or not, the whole sequence is passed over, so a cut character such as E5 AD becomes
    // one U+FFFD, not two. The size must be at least 1 or the loop would not end.
    i += sequence.size;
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
  // No expected message occurs in this text, so a document accepted by mistake fails the search in
  // RejectsWithOffset.
  return "(accepted)";
}

std::vector<json_value> items_in(const json_value& array) {
  const auto items = items_of(array);
  return {items.begin(), items.end()};
}

std::vector<json_member> members_in(const json_value& object) {
  const auto members = members_of(object);
  return {members.begin(), members.end()};
}

}  // namespace

TEST(ParseJson, ConformanceCorpus) {
  // The corpus marks these as invalid, but the reader takes NaN and the infinities as numbers.
  // They are checked ahead of the n_ prefix, which would demand a rejection.
  const std::set<std::string> extra_numbers = {"n_number_NaN.json", "n_number_infinity.json",
                                               "n_number_minus_infinity.json"};
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(JSON_CORPUS_DIR)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    ++files;
    SCOPED_ROW(name);
    const bool accepted = accepts(utf8_with_replacement(read_bytes(entry.path())));
    // A name with neither prefix carries no verdict: the reader may accept or refuse the file, but
    // an exception other than std::runtime_error still fails the test.
    if (name.starts_with("y_") || extra_numbers.contains(name)) {
      EXPECT_TRUE(accepted);
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(accepted);
    }
  }
  // Guards against a wrong or nearly empty folder, where the loop would check little and still
  // pass.
  EXPECT_GT(files, 300);
}

TEST(ParseJson, ScalarValues) {
  struct row {
    std::string json;
    kind type;
    // Strings give their decoded text, numbers their spelling in the source, and the other kinds
    // an empty text.
    std::string text;
    bool boolean;
  };
  // A surrogate pair joins into one character: D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200 =
  // 0x1F600. A half without its partner becomes U+FFFD, and the A after a lone D83D survives.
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
    SCOPED_ROW(r.json);
    const json_document doc = parse_json(r.json);
    const json_value v = root_of(doc);
    EXPECT_EQ(json_kind_of(v), r.type);
    EXPECT_EQ(json_text_of(v), r.text);
    // Called on every row's kind: a value that is not a boolean gives false.
    EXPECT_EQ(boolean_of(v), r.boolean);
  }
}

TEST(ParseJson, ContainersKeepOrderAndLaterDuplicateWins) {
  const json_document document = parse_json(R"({"b": 1, "a": [true, "x", []], "b": {"c": null}})");
  const json_value doc = root_of(document);
  ASSERT_EQ(json_kind_of(doc), kind::object);
  const std::vector<json_member> members = members_in(doc);
  // Both members named b stay in the list, in source order; only the lookup settles on one.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(json_text_of(members[0].name), "b");
  EXPECT_EQ(json_text_of(members[0].value), "1");
  EXPECT_EQ(json_text_of(members[1].name), "a");
  EXPECT_EQ(json_text_of(members[2].name), "b");

  const std::optional<json_value> b = find_member(doc, "b");
  ASSERT_TRUE(b);
  // Comparing places shows that the lookup found the third member itself.
  EXPECT_EQ(b->at, members[2].value.at);
  EXPECT_EQ(json_kind_of(*b), kind::object);
  // The member c holds null, yet it counts as found.
  EXPECT_TRUE(find_member(*b, "c"));

  const std::optional<json_value> a = find_member(doc, "a");
  ASSERT_TRUE(a);
  const std::vector<json_value> items = items_in(*a);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(json_kind_of(items[0]), kind::boolean);
  EXPECT_EQ(json_text_of(items[1]), "x");
  EXPECT_EQ(json_kind_of(items[2]), kind::array);
  EXPECT_TRUE(items_in(items[2]).empty());

  // Letter case counts in names, and a lookup in an array finds nothing instead of failing.
  EXPECT_FALSE(find_member(doc, "B"));
  EXPECT_FALSE(find_member(*a, "b"));
}

TEST(ParseJson, NestedValuesKeepTheirPlaces) {
  // Containers inside containers, empty ones among them: each value is found
  // after the whole of the one before it.
  const json_document document = parse_json(
      R"([[], {}, [[1, [2]], {"k": [3, {}]}], {"a\u0062": {"c": []}, "d": "\u00e9"}, 4])");
  const std::vector<json_value> top = items_in(root_of(document));
  ASSERT_EQ(top.size(), 5u);
  EXPECT_TRUE(items_in(top[0]).empty());
  EXPECT_TRUE(members_in(top[1]).empty());
  const std::vector<json_value> third = items_in(top[2]);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(json_text_of(items_in(third[0])[0]), "1");
  EXPECT_EQ(json_text_of(items_in(items_in(third[0])[1])[0]), "2");
  const std::optional<json_value> k = find_member(third[1], "k");
  ASSERT_TRUE(k);
  EXPECT_EQ(json_text_of(items_in(*k)[0]), "3");
  EXPECT_EQ(json_kind_of(items_in(*k)[1]), kind::object);
  const std::optional<json_value> ab = find_member(top[3], "ab");
  ASSERT_TRUE(ab);
  EXPECT_TRUE(find_member(*ab, "c"));
  EXPECT_EQ(text_form(*find_member(top[3], "d")), "\xC3\xA9");
  EXPECT_EQ(text_form(top[4]), "4");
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
    SCOPED_ROW(r.json.substr(0, 20));
    EXPECT_NE(parse_error(r.json).find(r.message), std::string::npos) << parse_error(r.json);
  }
  // Nesting alone is no error: 500 balanced levels stay within the limit.
  EXPECT_TRUE(accepts(std::string(500, '[') + std::string(500, ']')));
}

TEST(TextForm, StringsAndIntegersOnly) {
  struct row {
    std::string json;
    std::optional<std::string> want;
  };
  // Whether a number is whole goes by its spelling: 1e2 and -0.0 have no text form although their
  // values are whole. -0 loses its sign here, while json_text_of keeps it. An empty string is
  // still a text, distinct from nullopt.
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
    SCOPED_ROW(r.json);
    // The temporary document lasts until the whole statement ends, so it still exists while
    // text_form reads the value.
    EXPECT_EQ(text_form(root_of(parse_json(r.json))), r.want);
  }
}

}  // namespace site
