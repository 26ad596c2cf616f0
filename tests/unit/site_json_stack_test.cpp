// Deep documents read on a thread with a small stack: a reader that went one
// call deeper per level would overflow it long before the depth bound.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "site/hero_list.h"
#include "site/json.h"
#include "tests/unit/test_support.h"

namespace site {

namespace {

constexpr std::size_t small_stack = 64 * 1024;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// `depth` arrays, one inside the other, around 7.
std::string nested_arrays(std::size_t depth) {
  return repeated("[", depth) + "7" + repeated("]", depth);
}

// `depth` objects, each the member "a" of the one around it, around 7.
std::string nested_members(std::size_t depth) {
  return repeated("{\"a\":", depth) + "7" + repeated("}", depth);
}

// What reading `text` came to: the text form of the innermost value (reached
// by going down the first item or member "a" at each level, counted), or the
// failure's message.
std::string read_down(const std::string& text) {
  try {
    const json_document document = parse_json(text);
    json_value v = root_of(document);
    std::size_t levels = 0;
    for (;;) {
      if (json_kind_of(v) == json_kind::array && !items_of(v).empty()) {
        v = *items_of(v).begin();
      } else if (const std::optional<json_value> a = find_member(v, "a")) {
        v = *a;
      } else {
        break;
      }
      ++levels;
    }
    return std::to_string(levels) + " levels to " + text_form(v).value_or("?");
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A hero list whose one hero carries a member nested `depth` deep.
std::string read_deep_hero(std::size_t depth) {
  try {
    const json_document list = hero_list_document(
        "[{\"ename\": 105, \"deep\": " + nested_members(depth - 2) + ", \"cname\": \"x\"}]");
    const hero_entry hero = hero_entry_of(*items_of(root_of(list)).begin(), 1);
    return hero.ename + " " + hero.cname;
  } catch (const std::exception& e) {
    return e.what();
  }
}

struct job {
  std::string (*read)(std::size_t);
  std::size_t depth;
  std::string outcome;
};

// Runs the job on a thread whose stack is `small_stack` bytes.
void run_on_small_stack(job& j) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, small_stack), 0);
  pthread_t thread;
  const auto body = [](void* argument) -> void* {
    job& j = *static_cast<job*>(argument);
    j.outcome = j.read(j.depth);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, body, &j), 0);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace

TEST(ParseJson, DepthNeedsNoStack) {
  struct row {
    const char* name;
    std::string (*read)(std::size_t);
    std::size_t depth;
    std::string want;
  };
  const auto arrays = [](std::size_t depth) { return read_down(nested_arrays(depth)); };
  const auto members = [](std::size_t depth) { return read_down(nested_members(depth)); };
  const auto opened = [](std::size_t depth) { return read_down(repeated("[", depth)); };
  const row rows[] = {
      {"arrays 1000 deep", arrays, 1000, "1000 levels to 7"},
      {"members 1000 deep", members, 1000, "1000 levels to 7"},
      {"arrays 1001 deep", arrays, 1001, "invalid JSON at offset 1000: nesting deeper than 1000"},
      {"members 1001 deep", members, 1001, "invalid JSON at offset 5000: nesting deeper than 1000"},
      {"100,000 arrays opened", opened, 100000,
       "invalid JSON at offset 1000: nesting deeper than 1000"},
      {"a hero with a member 1000 deep", read_deep_hero, 1000, "105 x"},
      {"a hero with a member 1001 deep", read_deep_hero, 1001,
       "invalid JSON at offset 5014: nesting deeper than 1000"},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.name);
    job j{r.read, r.depth, ""};
    run_on_small_stack(j);
    EXPECT_EQ(j.outcome, r.want);
  }
}

}  // namespace site
