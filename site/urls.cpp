#include "site/urls.h"

#include <cstring>

const std::string site_host = SITE_HOST;
const std::string img_host = IMG_HOST;
const std::string url_json = "https://" + site_host + "/web201605/js/herolist.json";

namespace {

// Characters a path segment carries as themselves: unreserved, sub-delims, ":" and "@".
bool segment_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("-._~!$&'()*+,;=:@", c) != nullptr;
}

}  // namespace

std::string path_segment(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (segment_char(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::string hero_page_url(std::string_view ename) {
  return "https://" + site_host + "/web201605/herodetail/" + path_segment(ename) + ".shtml";
}

std::string skin_img_url(std::string_view ename, unsigned long long skin_number) {
  const std::string id = path_segment(ename);
  return "http://" + img_host + "/images/vemk/img201606/skin/hero-info/" + id + "/" + id +
         "-bigskin-" + std::to_string(skin_number) + ".jpg";
}
