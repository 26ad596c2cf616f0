/*
 * Checks how a hero list text becomes a document, how one element becomes an entry, and how a walk
 * over the list meets a broken entry. A text goes through hero_list_document first, so it is
 * refused either there or later, when hero_entry_of or the walk reads an element.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "site/hero_list.h"
#include "tests/unit/test_support.h"

namespace site {

namespace {

std::vector<json_value> elements_of(const json_document& list) {
  const auto elements = items_of(root_of(list));
  return {elements.begin(), elements.end()};
}

}  // namespace

TEST(HeroListFrom, AcceptsArraysAndTheEmptyForms) {
  struct row {
    const char* text;
    std::size_t want;
  };
  // An empty object and an empty string count as a list of no heroes. Elements are not judged yet:
  // 1 and "x" are no heroes, but the list is accepted.
  const row rows[] = {
      {"[]", 0},
      {" [ ] \r\n", 0},
      {"{}", 0},
      {"\"\"", 0},
      {"[1, \"x\", {\"ename\": 1}]", 3},
      {"[[], [], []]", 3},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.text);
    const json_document list = hero_list_document(r.text);
    EXPECT_EQ(elements_of(list).size(), r.want);
  }
}

TEST(HeroListFrom, RejectsOtherDocuments) {
  // The leniency ends with the empty forms: {"a": 1} and "x" are refused. parse_json takes NaN as
  // a number, so it fails here for not being a list.
  for (const char* text : {"", " ", "\xEF\xBB\xBF[]", "[] x", "{\"a\": 1}", "\"x\"", "1", "null",
                           "true", "[1,]", "NaN"}) {
    SCOPED_ROW(text);
    EXPECT_THROW(hero_list_document(text), std::runtime_error);
  }
}

TEST(TakeHero, TakesTheTextForms) {
  const json_document document = hero_list_document(
      R"([{"ename": 105, "cname": "廉颇", "title": "x"},
          {"ename": "105", "cname": 7},
          {"ename": -0, "cname": "a\"b\u00e9"},
          {"ename": 123456789012345678901234567890, "ename": 9, "cname": "later wins"}])");
  const std::vector<json_value> list = elements_of(document);
  ASSERT_EQ(list.size(), 4u);
  struct row {
    const char* ename;
    const char* cname;
  };
  // The number 7 becomes text, -0 loses its sign, and of two enames the later one gives 9.
  const row want[] = {{"105", "廉颇"}, {"105", "7"}, {"0", "a\"b\xC3\xA9"}, {"9", "later wins"}};
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_ROW(i);
    // Positions count from one, so element 0 is entry 1 in failure messages.
    const hero_entry hero = hero_entry_of(list[i], i + 1);
    EXPECT_EQ(hero.ename, want[i].ename);
    EXPECT_EQ(hero.cname, want[i].cname);
  }
  // Thirty digits do not fit in 64 bits, so a match here means no digit was lost on the way. The
  // empty cname is accepted.
  const json_document negative =
      hero_list_document("[{\"ename\":-123456789012345678901234567890,\"cname\":\"\"}]");
  EXPECT_EQ(hero_entry_of(elements_of(negative).at(0), 1).ename, "-123456789012345678901234567890");
}

TEST(TakeHero, RejectsWhatIsNoHero) {
  struct row {
    const char* list;
    const char* message;
  };
  const row rows[] = {
      {"[3]", "hero list entry 1 is not an object"},
      {"[{\"cname\": \"a\"}]", "hero list entry 1 has no ename"},
      {"[{\"ename\": 1}]", "hero list entry 1 has no cname"},
      {"[{\"ename\": 1.5, \"cname\": \"a\"}]",
       "hero list entry 1: ename is neither a string nor a whole number"},
      {"[{\"ename\": 1, \"cname\": null}]",
       "hero list entry 1: cname is neither a string nor a whole number"},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.list);
    try {
      const json_document list = hero_list_document(r.list);
      hero_entry_of(elements_of(list).at(0), 1);
      // Reached only when nothing was thrown; without it an accepted entry would pass unnoticed.
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
}

// The walk gives each hero in order, and a broken entry fails only when the
// walk reaches it, named by its position.
TEST(HeroesOf, ReadsEachEntryWhenTheWalkReachesIt) {
  const hero_list list{hero_list_document(
      R"([{"ename": 105, "cname": "廉颇"}, {"ename": "106", "cname": "小乔"}, 3, {"ename": 1}])")};
  // Declared outside the lambda, so the heroes gathered before the throw can still be compared.
  std::vector<std::string> seen;
  const std::string failure = what_thrown([&] {
    for (const hero_entry& hero : heroes_of(list)) seen.push_back(hero.ename + " " + hero.cname);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"105 廉颇", "106 小乔"}));
  // Entry 4 is broken too, lacking a cname, but the walk has already stopped at entry 3.
  EXPECT_EQ(failure, "hero list entry 3 is not an object");
  const hero_list empty{hero_list_document("{}")};
  EXPECT_TRUE(heroes_of(empty).empty());
}

}  // namespace site
