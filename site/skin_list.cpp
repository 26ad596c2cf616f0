#include "site/skin_list.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/interrupt.h"
#include "site/request.h"
#include "site/skin_list_internal.h"
#include "site/urls.h"
#include "text/report.h"

namespace site {

namespace {

using doc_ptr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

constexpr std::string_view list_class = "pic-pf-list pic-pf-list3";

void ignore_generic(void*, const char*, ...) {}

// libxml2 2.9 can spin for ever inside htmlParseDocument once an allocation
// has failed in a page (a 20 MiB attribute under `ulimit -v` of 180 MiB). So
// its allocations come through these, and one that fails while the run reads
// a page starts the failure deadline (os/interrupt.h): the run ends by itself,
// with the report below, even if libxml2 never returns.
// Every failed allocation is also counted: libxml2 leaves out what it could
// not allocate (a node, an attribute's text) and goes on, and its last error
// may have been replaced by a later complaint about the markup by the time the
// parse returns, so the count is what tells a page cut short by memory.
const char* out_of_memory_report = nullptr;  // set while a page is read
unsigned long failed_allocations = 0;

void note_failed_allocation() noexcept {
  ++failed_allocations;
  if (out_of_memory_report != nullptr) os::start_failure_deadline(out_of_memory_report);
}

void* reader_malloc(std::size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr && size != 0) note_failed_allocation();
  return block;
}

void* reader_realloc(void* block, std::size_t size) {
  void* moved = std::realloc(block, size);
  if (moved == nullptr && size != 0) note_failed_allocation();
  return moved;
}

char* reader_strdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(reader_malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void reader_free(void* block) { std::free(block); }

// While it lasts, a failed allocation in libxml2 starts the failure deadline;
// it stops the deadline when the reading is over, however it ended.
struct page_reading {
  std::string report;
  explicit page_reading(std::string text) : report(std::move(text)) {
    out_of_memory_report = report.c_str();
  }
  ~page_reading() {
    out_of_memory_report = nullptr;
    os::stop_failure_deadline();
  }
  page_reading(const page_reading&) = delete;
  page_reading& operator=(const page_reading&) = delete;
};

std::string_view text_of(const xmlChar* text) {
  return text == nullptr ? std::string_view()
                         : std::string_view(reinterpret_cast<const char*>(text));
}

// Appends an attribute's value: in libxml2's HTML tree, the text nodes under
// the attribute (none for an attribute written without a value).
void append_value(const xmlAttr* attribute, std::string& out) {
  for (const xmlNode* part = attribute->children; part != nullptr; part = part->next)
    out += text_of(part->content);
}

// An attribute the expression's unprefixed name test selects.
bool named(const xmlAttr* attribute, std::string_view name) {
  return text_of(attribute->name) == name &&
         (attribute->ns == nullptr || attribute->ns->prefix == nullptr);
}

// A ul element whose class attribute is exactly the list's.
bool is_listed(const xmlNode* element) {
  if (element->type != XML_ELEMENT_NODE || element->ns != nullptr || text_of(element->name) != "ul")
    return false;
  for (const xmlAttr* a = element->properties; a != nullptr; a = a->next) {
    if (!named(a, "class")) continue;
    std::string value;
    append_value(a, value);
    if (value == list_class) return true;
  }
  return false;
}

// The node after `node` in document order, not descending below it.
const xmlNode* next_after(const xmlNode* node, const xmlDoc* doc) {
  while (node != nullptr && node->next == nullptr)
    node = node->parent == reinterpret_cast<const xmlNode*>(doc) ? nullptr : node->parent;
  return node == nullptr ? nullptr : node->next;
}

// What //ul[@class="pic-pf-list pic-pf-list3"]/@data-imgname selects, in
// document order, joined by ", ". The tree is walked rather than searched
// with libxml2's XPath evaluation, which gives up on a page of more than ten
// million nodes ("growing nodeset hit limit") and holds a pointer to each.
std::string skin_list_value(const xmlDoc* doc) {
  std::string joined;
  std::size_t values = 0;
  const xmlNode* node = doc->children;
  while (node != nullptr) {
    if (is_listed(node)) {
      for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
        if (!named(a, "data-imgname")) continue;
        if (values++ > 0) joined += ", ";
        append_value(a, joined);
      }
    }
    node = node->type == XML_ELEMENT_NODE && node->children != nullptr ? node->children
                                                                       : next_after(node, doc);
  }
  return joined;
}

// libxml2 ran out of memory while it read the page: an allocation failed, or
// its last error says so. Without this, a page cut short by memory would read
// as one without a root or without the list.
void throw_if_out_of_memory(unsigned long failed_before) {
  const xmlError* last = xmlGetLastError();
  if (failed_allocations != failed_before || (last != nullptr && last->code == XML_ERR_NO_MEMORY))
    throw std::runtime_error(std::strerror(ENOMEM));
}

// The page's tree, as libxml2's HTML parser builds it.
// Throws when memory runs out or the page gives no root element.
doc_ptr page_tree(std::string_view page_text) {
  if (page_text.size() > INT_MAX) throw std::runtime_error("page too large to parse");
  xmlResetLastError();
  const unsigned long failed_before = failed_allocations;
  doc_ptr doc(htmlReadMemory(page_text.data(), static_cast<int>(page_text.size()), nullptr,
                             page_encoding, page_options),
              xmlFreeDoc);
  throw_if_out_of_memory(failed_before);
  if (!doc || xmlDocGetRootElement(doc.get()) == nullptr) throw no_root();
  return doc;
}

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
  xmlMemSetup(reader_free, reader_malloc, reader_realloc, reader_strdup);
  xmlInitParser();
  xmlSetGenericErrorFunc(nullptr, ignore_generic);
  // libxml2 2.12 made the error a pointer to const; the handler takes either.
  xmlSetStructuredErrorFunc(nullptr, [](void*, auto) {});
}

std::vector<std::string> skin_names_from(std::string_view page_text) {
  doc_ptr doc = page_tree(page_text);
  const std::string value = skin_list_value(doc.get());
  doc.reset();  // the tree, several times the page, goes before the names are made
  // A page without the list gives the value "", so one empty name: the hero
  // still gets its first image, saved under its display name and "-".
  return names_in(value);
}

std::vector<std::string> read_skin_list(std::string_view ename) {
  const std::string url = hero_page_url(ename);
  const std::string page = fetch_page_text(url);
  const page_reading reading("hero page " + text::shown_text(url) + ": " + std::strerror(ENOMEM));
  try {
    return skin_names_from(page);
  } catch (const std::exception& e) {
    throw std::runtime_error("hero page " + text::shown_text(url) + ": " + text::failure_text(e));
  }
}

}  // namespace site
