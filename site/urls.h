#pragma once

#include <string>
#include <string_view>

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
