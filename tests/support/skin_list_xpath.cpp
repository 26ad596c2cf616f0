/*
 * Builds a tree from the page with libxml2, evaluates a fixed XPath expression over it, and hands
 * the joined attribute values to site::names_in to be split into names. A page without a root
 * element and a failed evaluation both end in an exception.
 */
#include "tests/support/skin_list_xpath.h"

#include <libxml/HTMLparser.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <climits>
#include <memory>
#include <stdexcept>

#include "site/skin_list_internal.h"

namespace {

using doc_ptr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;
using context_ptr = std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)>;
using result_ptr = std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)>;

constexpr const char* skin_list_xpath = "//ul[@class=\"pic-pf-list pic-pf-list3\"]/@data-imgname";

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
  // The parse may have left an error behind; without this reset a failed search could report that
  // one as its reason.
  xmlResetLastError();
  context_ptr context(xmlXPathNewContext(doc), xmlXPathFreeContext);
  if (!context) throw search_failure();
  result_ptr found(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(skin_list_xpath), context.get()),
      xmlXPathFreeObject);
  if (!found) throw search_failure();
  std::string joined;
  const xmlNodeSet* nodes = found->nodesetval;
  // No match gives a null or empty node set, and either way the result is "" rather than a
  // failure.
  for (int i = 0; nodes != nullptr && i < nodes->nodeNr; ++i) {
    // xmlNodeGetContent returns a copy that the caller owns, hence the xmlFree below.
    xmlChar* value = xmlNodeGetContent(nodes->nodeTab[i]);
    if (i > 0) joined += ", ";
    if (value != nullptr) joined += reinterpret_cast<const char*>(value);
    xmlFree(value);
  }
  return joined;
}

}  // namespace

std::vector<std::string> skin_names_by_xpath(std::string_view page_text) {
  // htmlReadMemory takes an int length, so a larger size must be refused before the cast.
  if (page_text.size() > INT_MAX) throw std::runtime_error("page too large to parse");
  doc_ptr doc(htmlReadMemory(page_text.data(), static_cast<int>(page_text.size()), nullptr,
                             site::page_encoding, site::page_options),
              xmlFreeDoc);
  if (!doc || xmlDocGetRootElement(doc.get()) == nullptr) throw site::no_root();
  return site::names_in(skin_list_value(doc.get()));
}
