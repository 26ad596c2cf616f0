#include "site/skin_list.h"

#include <libxml/HTMLparser.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <climits>
#include <memory>
#include <stdexcept>

#include "site/request.h"
#include "site/urls.h"

namespace {

using doc_ptr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;
using context_ptr = std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)>;
using result_ptr = std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)>;

constexpr const char* skin_list_xpath =
    "//ul[@class=\"pic-pf-list pic-pf-list3\"]/@data-imgname";

void ignore_generic(void*, const char*, ...) {}
void ignore_structured(void*, xmlErrorPtr) {}

// The values of every matching attribute in document order, joined by ", ".
std::string skin_list_value(xmlDoc* doc) {
  context_ptr context(xmlXPathNewContext(doc), xmlXPathFreeContext);
  if (!context) throw std::runtime_error("cannot search the page");
  result_ptr found(xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(skin_list_xpath),
                                          context.get()),
                   xmlXPathFreeObject);
  if (!found) throw std::runtime_error("cannot search the page");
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

}  // namespace

void init_page_reader() {
  xmlInitParser();
  xmlSetGenericErrorFunc(nullptr, ignore_generic);
  xmlSetStructuredErrorFunc(nullptr, ignore_structured);
}

std::vector<std::string> skin_names_from(std::string_view page_text) {
  if (page_text.size() > INT_MAX) throw std::runtime_error("page too large to parse");
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                      HTML_PARSE_NOWARNING;
  doc_ptr doc(htmlReadMemory(page_text.data(), static_cast<int>(page_text.size()), nullptr,
                             "UTF-8", options),
              xmlFreeDoc);
  if (!doc || xmlDocGetRootElement(doc.get()) == nullptr)
    throw std::runtime_error("the page has no root element");

  const std::string value = skin_list_value(doc.get());
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = value.find('|', start);
    const std::string_view piece =
        std::string_view(value).substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    names.emplace_back(piece.substr(0, piece.find('&')));
    if (bar == std::string::npos) return names;
    start = bar + 1;
  }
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
