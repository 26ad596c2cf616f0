#include <gtest/gtest.h>
#include <libxml/xmlversion.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "site/decode.h"
#include "site/skin_list.h"
#include "tests/support/skin_list_xpath.h"
#include "tests/unit/test_support.h"

namespace site {

namespace {

using names = std::vector<std::string>;

// libxml2 2.14 and later read HTML with an HTML5 tokenizer and build the tree
// their own way: where a page gives other names there, its row says both.
constexpr bool libxml2_html5 = LIBXML_VERSION >= 21400;

// The most elements libxml2 lets stand open around an element before it stops
// the parse there, as if the page ended.
constexpr int most_open_around = libxml2_html5 ? 255 : 256;

std::string page(const std::string& body) { return "<html><body>" + body + "</body></html>"; }

std::string list_of(const std::string& value) {
  return "<ul class=\"pic-pf-list pic-pf-list3\" data-imgname=\"" + value + "\"></ul>";
}

// `depth` elements nested in one another, with `inner` in the innermost.
std::string nested(int depth, const std::string& inner) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<div>";
  text += inner;
  for (int i = 0; i < depth; ++i) text += "</div>";
  return text;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct listed_page {
  const char* name;
  std::string page;
  names want;
};

// Pages with the names they give, each read both ways below.
std::vector<listed_page> listed_pages() {
  return {
      {"three skins", page(list_of("A&0|B&1|C&2")), {"A", "B", "C"}},
      {"no list", page("<ul class=\"pic-pf-list\"></ul>"), {""}},
      {"list without the attribute", page("<ul class=\"pic-pf-list pic-pf-list3\"></ul>"), {""}},
      {"attribute without a value",
       page("<ul class=\"pic-pf-list pic-pf-list3\" data-imgname></ul>"),
       {""}},
      {"trailing bar", page(list_of("A&0|B&1|")), {"A", "B", ""}},
      {"bars only", page(list_of("||")), {"", "", ""}},
      {"piece without &", page(list_of("A|B&1")), {"A", "B"}},
      {"two &", page(list_of("A&1&2")), {"A"}},
      {"two lists joined",
       page(list_of("A&0|B&1") + "<div>" + list_of("C&0|D&1") + "</div>"),
       {"A", "B", "D"}},
      {"a list inside a list",
       page("<ul class=\"pic-pf-list pic-pf-list3\" data-imgname=\"A&0|B\">" + list_of("C|D") +
            "</ul>"),
       {"A", "B, C", "D"}},
      {"class names in the other order",
       page("<ul class=\"pic-pf-list3 pic-pf-list\" data-imgname=\"A&0\"></ul>"),
       {""}},
      {"an extra blank in the class",
       page("<ul class=\"pic-pf-list  pic-pf-list3\" data-imgname=\"A\"></ul>"),
       {""}},
      {"blanks kept", page(list_of(" A &0|  B&1")), {" A ", "  B"}},
      {"character references",
       page(list_of("&#23385;&amp;0|a&lt;b&amp;1|&quot;x&quot;")),
       {"孙", "a<b", "\"x\""}},
      {"upper-case markup",
       "<HTML><BODY><UL CLASS=\"pic-pf-list pic-pf-list3\" DATA-IMGNAME=\"X&0|Y\"></UL>",
       {"X", "Y"}},
      {"malformed markup",
       "<div><p>text<ul class=\"pic-pf-list pic-pf-list3\" data-imgname=\"M&0|N&1\"><li>x</div",
       {"M", "N"}},
      // An HTML5 tokenizer drops a tag that the page ends inside.
      {"start tag cut off at the end",
       "<p><ul class=\"pic-pf-list pic-pf-list3\" data-imgname=\"E&0\"",
       libxml2_html5 ? names{""} : names{"E"}},
      {"text outside any tag", "just text", {""}},
      {"meta charset has no effect",
       "<meta charset=\"gbk\">" + page(list_of("孙尚香&0")),
       {"孙尚香"}},
      // Up to libxml2 2.13 the tree names an element by the part of its tag
      // after the first colon; later ones by the whole tag.
      {"prefixed tag",
       page("<x:ul class=\"pic-pf-list pic-pf-list3\" data-imgname=\"P&0\"></x:ul>"),
       libxml2_html5 ? names{""} : names{"P"}},
      {"tag that starts with a colon",
       page("<:ul class=\"pic-pf-list pic-pf-list3\" data-imgname=\"P&0\"></:ul>"),
       {""}},
      {"prefixed attribute",
       page("<ul x:class=\"pic-pf-list pic-pf-list3\" data-imgname=\"P\"></ul>"),
       {""}},
      {"list after the end of the document", page("") + list_of("Z&0"), {"Z"}},
      // Here html and body stand open around the divs.
      {"list at the deepest level", nested(most_open_around - 2, list_of("D&0")), {"D"}},
      {"list one level too deep",
       nested(most_open_around - 1, list_of("D&0")) + list_of("after"),
       {""}},
      {"list before a part too deep", list_of("B&0") + nested(300, "x") + list_of("after"), {"B"}},
  };
}

// Pages without a root element.
const char* const rootless_pages[] = {
    "",         "   \n\t",         "<!-- only a comment -->",
    "<?pi x?>", "<!DOCTYPE html>", "<!DOCTYPE html>\n<!-- c -->  "};

// What a reading gives: the names, or the failure's text.
std::string outcome(names (*read)(std::string_view), std::string_view text) {
  try {
    std::string joined = "names:";
    for (const std::string& name : read(text)) joined += " [" + name + "]";
    return joined;
  } catch (const std::runtime_error& e) {
    return std::string("failure: ") + e.what();
  }
}

class SkinNamesFrom : public ::testing::Test {
 protected:
  void SetUp() override { init_page_reader(); }
};

}  // namespace

TEST_F(SkinNamesFrom, ReadsTheSkinList) {
  for (const listed_page& p : listed_pages()) {
    SCOPED_ROW(p.name);
    EXPECT_EQ(skin_names_from(p.page), p.want);
  }
}

TEST_F(SkinNamesFrom, FailsWithoutARootElement) {
  for (const char* text : rootless_pages) {
    SCOPED_ROW(text);
    EXPECT_THROW(skin_names_from(text), std::runtime_error);
  }
}

TEST_F(SkinNamesFrom, ReadsAGbkPageThatDeclaresUtf8) {
  const std::string bytes =
      file_bytes(std::string(TEST_DATA_DIR) + "/pages/gbk_declares_utf8.html");
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(skin_names_from(decode_detected(bytes)), (names{"千金重弩", "沉稳之力", "末日机甲"}));
}

// The names are read from the HTML parser's events; the XPath expression over
// libxml2's tree of the page defines them. Every page here must give the same
// either way.
TEST_F(SkinNamesFrom, ReadsWhatTheXPathOverTheTreeSelects) {
  std::vector<std::pair<std::string, std::string>> pages;
  for (const listed_page& p : listed_pages()) pages.emplace_back(p.name, p.page);
  for (const char* text : rootless_pages) pages.emplace_back("rootless", text);
  const std::pair<const char*, std::string> corners[] = {
      {"comment before the root",
       "<!-- c --><ul class=\"pic-pf-list pic-pf-list3\" data-imgname=\"C\">"},
      {"misplaced html, head and body",
       "<p>" + list_of("A") + "<html><head>" + list_of("B") + "</head><body><body>" + list_of("C")},
      {"list in head, title and script", "<html><head>" + list_of("H") + "<title>" + list_of("T") +
                                             "</title><script>" + list_of("S") +
                                             "</script></head></html>"},
      {"list in a table and a select", "<table>" + list_of("T") + "<tr><td>" + list_of("D") +
                                           "</td></tr></table><select>" + list_of("S")},
      {"empty element syntax",
       "<ul class=\"pic-pf-list pic-pf-list3\" data-imgname=\"E\"/>" + list_of("F")},
      {"repeated attributes", page("<ul class=\"pic-pf-list pic-pf-list3\" class=\"x\" "
                                   "data-imgname=\"A\" data-imgname=\"B\">")},
      {"tags named with colons",
       "<a::ul class=\"pic-pf-list pic-pf-list3\" data-imgname=\"1\"><ul: class=\"pic-pf-list "
       "pic-pf-list3\" data-imgname=\"2\"><a:b:ul class=\"pic-pf-list pic-pf-list3\" "
       "data-imgname=\"3\">"},
      {"blanks between blocks",
       "<html> \n <body> \n <b> </b> \n " + list_of("W") + " \n </body> \n </html> \n "},
      {"a nul character", page(std::string("a\0b", 3) + list_of(std::string("N\0M", 3)))},
      {"byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + page(list_of("B"))},
      {"bytes that are not UTF-8", "\xFF\xFE<p>\xC0\xAF" + list_of("U\xE9")},
      {"depth bound reached twice", nested(260, "x") + nested(260, list_of("L"))},
      {"cut-off start tags deep down",
       nested(254, "<p><p><ul class=\"pic-pf-list pic-pf-list3\" data-imgname=\"Q\"")},
  };
  for (const auto& [name, text] : corners) pages.emplace_back(name, text);
  const std::filesystem::path data(TEST_DATA_DIR);
  const std::filesystem::path folders[] = {data / "pages", data / "../../fuzz/seeds/pages"};
  for (const std::filesystem::path& folder : folders) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string bytes = file_bytes(entry.path());
      pages.emplace_back(entry.path().filename().string() + " (bytes)", bytes);
      pages.emplace_back(entry.path().filename().string() + " (decoded)", decode_detected(bytes));
    }
  }
  for (const auto& [name, text] : pages) {
    SCOPED_ROW(name);
    EXPECT_EQ(outcome(skin_names_from, text), outcome(skin_names_by_xpath, text));
  }
}

}  // namespace site
