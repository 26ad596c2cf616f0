#include "site/skin_list.h"

#include <libxml/HTMLparser.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <climits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "site/request.h"
#include "site/skin_list_events.h"
#include "site/urls.h"

namespace {

using doc_ptr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;
using context_ptr = std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)>;
using result_ptr = std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)>;

constexpr const char* skin_list_xpath =
    "//ul[@class=\"pic-pf-list pic-pf-list3\"]/@data-imgname";

// Both readings hand the parser the page as UTF-8 (so a charset the markup
// declares changes nothing), recovering from malformed markup, with no network
// and no complaints, blank text kept.
constexpr const char* page_encoding = "UTF-8";
constexpr int page_options =
    HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING;

void ignore_generic(void*, const char*, ...) {}

// libxml2's own words for its last failure, without the line end, or a
// stand-in when it has none.
std::string last_libxml2_error() {
  const xmlError* error = xmlGetLastError();
  std::string text = error != nullptr && error->message != nullptr ? error->message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "no reason given" : text;
}

std::runtime_error search_failure() {
  return std::runtime_error("cannot search the page: " + last_libxml2_error());
}

// The values of every matching attribute in document order, joined by ", ".
std::string skin_list_value(xmlDoc* doc) {
  xmlResetLastError();
  context_ptr context(xmlXPathNewContext(doc), xmlXPathFreeContext);
  if (!context) throw search_failure();
  result_ptr found(xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(skin_list_xpath),
                                          context.get()),
                   xmlXPathFreeObject);
  if (!found) throw search_failure();
  std::string joined;
  const xmlNodeSet* nodes = found->nodesetval;
  for (int i = 0; nodes != nullptr && i < nodes->nodeNr; ++i) {
    xmlChar* value = xmlNodeGetContent(nodes->nodeTab[i]);
    if (i > 0) joined += ", ";
    if (value != nullptr) joined += reinterpret_cast<const char*>(value);
    xmlFree(value);
  }
  return joined;
}

std::runtime_error no_root() { return std::runtime_error("the page has no root element"); }

// "A&0|B&1" gives {"A", "B"}: every piece between bars, up to its first "&".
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

}  // namespace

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
  return names_in(*value);
}

std::vector<std::string> skin_names_by_xpath(std::string_view page_text) {
  if (page_text.size() > INT_MAX) throw std::runtime_error("page too large to parse");
  doc_ptr doc(htmlReadMemory(page_text.data(), static_cast<int>(page_text.size()), nullptr,
                             page_encoding, page_options),
              xmlFreeDoc);
  if (!doc || xmlDocGetRootElement(doc.get()) == nullptr) throw no_root();
  return names_in(skin_list_value(doc.get()));
}

std::vector<std::string> read_skin_list(std::string_view ename) {
  const std::string url = hero_page_url(ename);
  const std::string page = fetch_page_text(url);
  try {
    return skin_names_from(page);
  } catch (const std::exception& e) {
    throw std::runtime_error("hero page " + url + ": " + e.what());
  }
}
