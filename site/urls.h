#pragma once

#include <string>
#include <string_view>

namespace site {

// Host of the game's web site, reached over HTTPS (set when the program is built).
extern const std::string site_host;

// Host of the site's image server, reached over plain HTTP.
extern const std::string img_host;

// The hero list's URL.
extern const std::string url_json;

// "https://<site_host>/web201605/herodetail/<ename>.shtml".
std::string hero_page_url(std::string_view ename);

// "http://<img_host>/images/vemk/img201606/skin/hero-info/<ename>/<ename>-bigskin-<n>.jpg".
std::string skin_img_url(std::string_view ename, unsigned long long skin_number);

// Text as one URL path segment: every character a path segment cannot carry
// as itself, and "%" too, becomes %XX of its UTF-8 bytes. "a b/1" gives "a%20b%2F1".
std::string path_segment(std::string_view text);

// The URL that a redirect's Location names, resolved against `base`, the URL
// that answered (RFC 3986, section 5.2): dot segments removed, the fragment
// dropped, and in the path and query every character a URL cannot carry as
// itself percent-encoded as UTF-8, while "%" before two hex digits stays.
// "http://h/a/b" and "../c d#x" give "http://h/c%20d"; "//g/x" gives "http://g/x".
// The host part is left as it came, for the URL parser to judge.
std::string resolve_reference(std::string_view base, std::string_view location);

// The scheme of a URL in lower case ("HTTP://h/" gives "http"); empty when it has none.
std::string url_scheme(std::string_view url);

// Where a request for a URL goes, as libcurl reads the URL: the one reading
// that the proxy decision, the connection and libcurl's own request share.
struct url_target {
  std::string scheme;  // lower case: "http", "https"
  std::string host;    // an IPv6 address in brackets: "[::1]"
  int port = 0;        // the scheme's default where the URL names none
};

// The scheme, host and port of a URL as libcurl reads it. The host is
// libcurl's, not as written: "http://2130706433/", "http://127.1/",
// "http://0x7f.0.0.1/" and "http://%31%32%37.0.0.1/" give "127.0.0.1",
// "http://127.0.0.010/" gives "127.0.0.8" (a leading 0 is octal),
// "http://[0:0:0:0:0:0:0:1]/" gives "[::1]". All empty when libcurl refuses
// the URL; its own request then fails with its own reason.
url_target url_target_of(const std::string& url);

// The host of a URL as it is written, without user information or port:
// "http://u@Img.example:80/x" gives "Img.example", "http://[::1]:8/" gives "[::1]".
// Empty when the URL has no authority or an empty host ("http:/c/x", "http:///c/x").
std::string url_host(std::string_view url);

// The URL with its host replaced by `host`, the rest as it is:
// "http://u@bücher.example:81/x" and "xn--bcher-kva.example" give
// "http://u@xn--bcher-kva.example:81/x". A URL without an authority comes back as it is.
std::string with_host(std::string_view url, std::string_view host);

}  // namespace site
