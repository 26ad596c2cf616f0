#include <gtest/gtest.h>

#include "site/urls.h"

TEST(PathSegment, EncodesWhatASegmentCannotCarry) {
  struct row { const char* text; const char* want; };
  const row rows[] = {
      {"105", "105"},
      {"a-b._~", "a-b._~"},
      {"!$&'()*+,;=:@", "!$&'()*+,;=:@"},
      {"a b", "a%20b"},
      {"孙", "%E5%AD%99"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"\"<>[]\\^`{|}", "%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
      {"\x7F\x01", "%7F%01"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(path_segment(r.text), r.want);
  }
}

TEST(SiteUrls, BuildTheThreeForms) {
  EXPECT_EQ(url_json, "https://" + site_host + "/web201605/js/herolist.json");
  EXPECT_EQ(hero_page_url("105"), "https://" + site_host + "/web201605/herodetail/105.shtml");
  EXPECT_EQ(skin_img_url("105", 12),
            "http://" + img_host + "/images/vemk/img201606/skin/hero-info/105/105-bigskin-12.jpg");
  EXPECT_EQ(hero_page_url("a b/c"), "https://" + site_host + "/web201605/herodetail/a%20b%2Fc.shtml");
  EXPECT_EQ(skin_img_url("x?", 1),
            "http://" + img_host + "/images/vemk/img201606/skin/hero-info/x%3F/x%3F-bigskin-1.jpg");
}
