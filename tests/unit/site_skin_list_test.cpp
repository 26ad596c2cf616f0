#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "site/decode.h"
#include "site/skin_list.h"

namespace {

using names = std::vector<std::string>;

std::string page(const std::string& body) { return "<html><body>" + body + "</body></html>"; }

std::string list_of(const std::string& value) {
  return "<ul class=\"pic-pf-list pic-pf-list3\" data-imgname=\"" + value + "\"></ul>";
}

class SkinNamesFrom : public ::testing::Test {
 protected:
  void SetUp() override { init_page_reader(); }
};

}  // namespace

TEST_F(SkinNamesFrom, ReadsTheSkinList) {
  struct row { const char* name; std::string page; names want; };
  const row rows[] = {
      {"three skins", page(list_of("A&0|B&1|C&2")), {"A", "B", "C"}},
      {"no list", page("<ul class=\"pic-pf-list\"></ul>"), {""}},
      {"list without the attribute", page("<ul class=\"pic-pf-list pic-pf-list3\"></ul>"), {""}},
      {"trailing bar", page(list_of("A&0|B&1|")), {"A", "B", ""}},
      {"bars only", page(list_of("||")), {"", "", ""}},
      {"piece without &", page(list_of("A|B&1")), {"A", "B"}},
      {"two &", page(list_of("A&1&2")), {"A"}},
      {"two lists joined", page(list_of("A&0|B&1") + "<div>" + list_of("C&0|D&1") + "</div>"),
       {"A", "B", "D"}},
      {"class names in the other order",
       page("<ul class=\"pic-pf-list3 pic-pf-list\" data-imgname=\"A&0\"></ul>"), {""}},
      {"an extra blank in the class", page("<ul class=\"pic-pf-list  pic-pf-list3\" data-imgname=\"A\"></ul>"), {""}},
      {"blanks kept", page(list_of(" A &0|  B&1")), {" A ", "  B"}},
      {"character references", page(list_of("&#23385;&amp;0|a&lt;b&amp;1|&quot;x&quot;")),
       {"孙", "a<b", "\"x\""}},
      {"upper-case markup", "<HTML><BODY><UL CLASS=\"pic-pf-list pic-pf-list3\" DATA-IMGNAME=\"X&0|Y\"></UL>",
       {"X", "Y"}},
      {"malformed markup", "<div><p>text<ul class=\"pic-pf-list pic-pf-list3\" data-imgname=\"M&0|N&1\"><li>x</div",
       {"M", "N"}},
      {"text outside any tag", "just text", {""}},
      {"meta charset has no effect", "<meta charset=\"gbk\">" + page(list_of("孙尚香&0")), {"孙尚香"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(skin_names_from(r.page), r.want);
  }
}

TEST_F(SkinNamesFrom, FailsWithoutARootElement) {
  for (const char* text : {"", "   \n\t", "<!-- only a comment -->", "<?pi x?>", "<!DOCTYPE html>",
                           "<!DOCTYPE html>\n<!-- c -->  "}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(skin_names_from(text), std::runtime_error);
  }
}

TEST_F(SkinNamesFrom, ReadsAGbkPageThatDeclaresUtf8) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/pages/gbk_declares_utf8.html", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  ASSERT_FALSE(bytes.str().empty());
  EXPECT_EQ(skin_names_from(decode_detected(bytes.str())), (names{"千金重弩", "沉稳之力", "末日机甲"}));
}
