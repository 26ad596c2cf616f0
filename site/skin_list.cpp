#include "site/skin_list.h"

#include <libxml/HTMLparser.h>

#include <optional>
#include <stdexcept>

#include "os/console.h"
#include "site/request.h"
#include "site/skin_list_events.h"
#include "site/skin_list_reading.h"
#include "site/urls.h"

namespace {

void ignore_generic(void*, const char*, ...) {}

}  // namespace

// The page goes to the parser as UTF-8 (so a charset the markup declares
// changes nothing), recovered from malformed markup, with no network and no
// complaints, blank text kept.
const char* const page_encoding = "UTF-8";
const int page_options =
    HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING;

std::runtime_error no_root() { return std::runtime_error("the page has no root element"); }

std::vector<std::string> names_in(std::string_view value) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = value.find('|', start);
    const std::string_view piece =
        value.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    names.emplace_back(piece.substr(0, piece.find('&')));
    if (bar == std::string_view::npos) return names;
    start = bar + 1;
  }
}

void init_page_reader() {
  xmlInitParser();
  xmlSetGenericErrorFunc(nullptr, ignore_generic);
  // libxml2 2.12 made the error a pointer to const; the handler takes either.
  xmlSetStructuredErrorFunc(nullptr, [](void*, auto) {});
}

std::vector<std::string> skin_names_from(std::string_view page_text) {
  const std::optional<std::string> value =
      skin_list_value_from_events(page_text, page_encoding, page_options);
  if (!value) throw no_root();
  // A page without the list gives the value "", so one empty name: the hero
  // still gets its first image, saved under its display name and "-".
  return names_in(*value);
}

std::vector<std::string> read_skin_list(std::string_view ename) {
  const std::string url = hero_page_url(ename);
  const std::string page = fetch_page_text(url);
  try {
    return skin_names_from(page);
  } catch (const std::exception& e) {
    throw std::runtime_error("hero page " + shown_text(url) + ": " + failure_text(e));
  }
}
