/*
 * Checks the URL helpers as plain string functions, with tables of inputs and expected results and
 * no connection made. The helpers encode path segments, build the site's addresses, resolve a
 * redirect's location against the URL it came from, and read or replace the host. Several rules
 * are shared between them: a URL without a host reads as an empty string, and bytes a URL cannot
 * carry become upper-case percent escapes.
 */
#include <gtest/gtest.h>

#include "site/urls.h"
#include "tests/unit/test_support.h"

namespace site {

// The input is raw text, not a URL, so a slash, a question mark and a percent sign are all
// encoded: "100%" gives "100%25". Encoding works on UTF-8 bytes, so the one character 孙 becomes
// the three escapes %E5%AD%99.
TEST(PathSegment, EncodesWhatASegmentCannotCarry) {
  struct row {
    const char* text;
    const char* want;
  };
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
    SCOPED_ROW(r.text);
    EXPECT_EQ(path_segment(r.text), r.want);
  }
}

TEST(SiteUrls, BuildTheThreeForms) {
  // The expected strings below spell out these hosts, so a build configured with others would fail
  // every comparison.
  if (site_host != "www.game.example" || img_host != "img.game.example")
    GTEST_SKIP() << "built for other hosts: " << site_host << ", " << img_host;
  EXPECT_EQ(url_json, "https://www.game.example/web201605/js/herolist.json");
  struct row {
    const char* ename;
    const char* page;
    // The image URL for skin number 12.
    const char* image_12;
  };
  // The encoded name appears twice in an image URL, as the folder and as the start of the file
  // name. For ".." the page ends in "...shtml": the two dots of the name followed by ".shtml".
  const row rows[] = {
      {"105", "https://www.game.example/web201605/herodetail/105.shtml",
       "http://img.game.example/images/vemk/img201606/skin/hero-info/105/105-bigskin-12.jpg"},
      {"a b/c", "https://www.game.example/web201605/herodetail/a%20b%2Fc.shtml",
       "http://img.game.example/images/vemk/img201606/skin/hero-info/a%20b%2Fc/"
       "a%20b%2Fc-bigskin-12.jpg"},
      {"x?", "https://www.game.example/web201605/herodetail/x%3F.shtml",
       "http://img.game.example/images/vemk/img201606/skin/hero-info/x%3F/x%3F-bigskin-12.jpg"},
      // Dot segments are kept: the request goes out as built.
      {"..", "https://www.game.example/web201605/herodetail/...shtml",
       "http://img.game.example/images/vemk/img201606/skin/hero-info/../..-bigskin-12.jpg"},
      {".", "https://www.game.example/web201605/herodetail/..shtml",
       "http://img.game.example/images/vemk/img201606/skin/hero-info/./.-bigskin-12.jpg"},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.ename);
    EXPECT_EQ(hero_page_url(r.ename), r.page);
    EXPECT_EQ(skin_img_url(r.ename, 12), r.image_12);
  }
  // The skin number is written without padding: 1 gives "-1.jpg", not "-01.jpg".
  EXPECT_EQ(skin_img_url("1", 1),
            "http://img.game.example/images/vemk/img201606/skin/hero-info/1/1-bigskin-1.jpg");
}

TEST(ResolveReference, FollowsTheResolutionRules) {
  // The examples of RFC 3986, section 5.4 (those without a fragment or with
  // one dropped), against its base URL.
  const char* base = "http://a/b/c/d;p?q";
  struct row {
    const char* location;
    const char* want;
  };
  // A relative path replaces what follows the base's last slash: "../g" is merged to /b/c/../g and
  // reduced to /b/g. Surplus ".." steps stop at the root, so "../../../g" gives /g. Dots inside a
  // query are left alone, and an empty reference keeps the base's query while "g" drops it.
  // "http:g" counts as absolute although the base has the same scheme.
  const row rows[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {"g?y#s", "http://a/b/c/g?y"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"http:g", "http:g"},
      // Absolute targets have their dot segments removed too.
      {"HTTPS://img.example/x/../y/./z.jpg", "HTTPS://img.example/y/z.jpg"},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.location);
    EXPECT_EQ(resolve_reference(base, r.location), r.want);
  }
}

// Unlike path_segment, this takes text that is already a URL, so delimiters such as / and ? keep
// their meaning and existing escapes must not be encoded twice.
TEST(ResolveReference, EncodesWhatAUrlCannotCarry) {
  const char* base = "http://img.game.example/images/a/b.jpg";
  struct row {
    const char* location;
    const char* want;
  };
  // A percent sign followed by two hex digits is kept as it stands, even in lower case (%e5). Any
  // other is a literal one and becomes %25: "%4" has one digit after it and gives "%254". Encoding
  // applies to the query as well as the path.
  const row rows[] = {
      {"http://img.game.example/c/x y.jpg", "http://img.game.example/c/x%20y.jpg"},
      {"/c/图.jpg", "http://img.game.example/c/%E5%9B%BE.jpg"},
      {"https://other.example/c/图.jpg?q=图", "https://other.example/c/%E5%9B%BE.jpg?q=%E5%9B%BE"},
      {"c|<>.jpg", "http://img.game.example/images/a/c%7C%3C%3E.jpg"},
      {"\"{}\\^`[]", "http://img.game.example/images/a/%22%7B%7D%5C%5E%60%5B%5D"},
      {"a\tb\x7F\x01", "http://img.game.example/images/a/a%09b%7F%01"},
      {"x%20y%2Fz%e5", "http://img.game.example/images/a/x%20y%2Fz%e5"},
      {"100%.jpg?50%", "http://img.game.example/images/a/100%25.jpg?50%25"},
      {"%4", "http://img.game.example/images/a/%254"},
      {"/p/a b.jpg#frag ment", "http://img.game.example/p/a%20b.jpg"},
      {"//cdn.example/x y", "http://cdn.example/x%20y"},
      {"~!$&'()*+,;=:@/?", "http://img.game.example/images/a/~!$&'()*+,;=:@/?"},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.location);
    EXPECT_EQ(resolve_reference(base, r.location), r.want);
  }
}

TEST(UrlScheme, ReadsTheSchemeInLowerCase) {
  struct row {
    const char* url;
    const char* want;
  };
  const row rows[] = {{"HTTP://h/", "http"}, {"https://h", "https"}, {"ftp://h/x", "ftp"},
                      {"/relative", ""},     {"1http://h", ""},      {"x-y.z+w:rest", "x-y.z+w"}};
  for (const row& r : rows) {
    SCOPED_ROW(r.url);
    EXPECT_EQ(url_scheme(r.url), r.want);
  }
}

// The host keeps its case, unlike the scheme from url_scheme, and comes without user information
// or port.
TEST(UrlHost, ReadsTheHostAndFindsNoneWhereThereIsNone) {
  struct row {
    const char* url;
    const char* want;
  };
  // User information ends at the last @, so "a@b@h" gives h. The colons inside a bracketed IPv6
  // address do not start a port, and the brackets stay part of the host.
  const row rows[] = {
      {"http://img.game.example/c/x.jpg", "img.game.example"},
      {"HTTPS://Img.Example:8443", "Img.Example"},
      {"http://alice:pw@h:1/x?y", "h"},
      {"http://a@b@h/x", "h"},
      {"http://[::1]:8080/x", "[::1]"},
      {"http://[::1]/x", "[::1]"},
      {"http://h?q", "h"},
      // A scheme and no host: the path is not a host.
      {"http:/c/x.jpg", ""},
      {"http:///c/x.jpg", ""},
      {"http:c/x.jpg", ""},
      {"http://:80/x", ""},
      {"http://alice@/x", ""},
      {"/c/x.jpg", ""},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.url);
    EXPECT_EQ(url_host(r.url), r.want);
  }
}

TEST(ResolveReference, ASchemeWithoutAHostGivesNoHost) {
  // A reference with a scheme replaces the base's authority, so the result has no host
  // and the redirect that names it cannot be followed.
  const char* base = "http://img.game.example/images/a/b.jpg";
  struct row {
    const char* location;
    const char* want;
  };
  const row rows[] = {
      {"http:/c/x.jpg", "http:/c/x.jpg"},
      {"http:///c/x.jpg", "http:///c/x.jpg"},
      {"https:c/x.jpg", "https:c/x.jpg"},
      {"http:", "http:"},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.location);
    const std::string target = resolve_reference(base, r.location);
    EXPECT_EQ(target, r.want);
    // The resolved target goes through url_host too, so this pins how the two functions work
    // together: the base's host must not reappear.
    EXPECT_EQ(url_host(target), "");
  }
}

TEST(WithHost, ReplacesTheHostAlone) {
  struct row {
    const char* url;
    const char* host;
    const char* want;
  };
  // User information, port, path and query survive the change. The new host goes in as given, so
  // an IPv6 address brings its own brackets and an international name arrives already in its xn--
  // form. A URL without a host comes back unchanged.
  const row rows[] = {
      {"http://bücher.example/x", "xn--bcher-kva.example", "http://xn--bcher-kva.example/x"},
      {"https://u:p@bücher.example:81/x?y", "h", "https://u:p@h:81/x?y"},
      {"http://h?q", "g", "http://g?q"},
      {"http://[::1]:8/", "[::2]", "http://[::2]:8/"},
      {"/c/x.jpg", "h", "/c/x.jpg"},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.url);
    EXPECT_EQ(with_host(r.url, r.host), r.want);
  }
}

}  // namespace site
