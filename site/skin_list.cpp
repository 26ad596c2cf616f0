#include "site/skin_list.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>
#include <libxml/xmlversion.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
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

using parser_ptr = std::unique_ptr<xmlParserCtxt, decltype(&htmlFreeParserCtxt)>;

constexpr std::string_view list_class = "pic-pf-list pic-pf-list3";

void ignore_generic(void*, const char*, ...) {}

// libxml2 2.9 can spin for ever inside htmlParseDocument once an allocation
// has failed in a page (a 20 MiB attribute under `ulimit -v` of 180 MiB). So
// its allocations come through these, and one that fails while the run reads
// a page starts the failure deadline (os/interrupt.h): the run ends by itself,
// with the report below, even if libxml2 never returns.
// Every failed allocation is also counted: libxml2 leaves out what it could
// not allocate (a name, an attribute's value) and goes on, and its last error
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

// The skin list needs only the page's start tags, so the page is read from the
// HTML parser's events and no tree is built: a tree costs several times the
// page in memory, and building and then searching it about twice the time of
// the parse alone. What selects the list is what the tree would hold: the
// values of the data-imgname attributes of every ul element whose class is
// exactly the list's, in document order. Two things the tree builder does
// besides building decide which elements the tree holds, and they are done
// here the same way: it adds elements only once the document has started,
// and it stops the parse at an element that would stand inside too many open
// ones.
#if LIBXML_VERSION >= 21400
// From libxml2 2.14 on, at most 256 elements stand open; an element keeps
// its whole tag as its name ("x:ul" is not a ul).
constexpr int most_open_elements = 256;

std::string_view element_name(std::string_view tag) { return tag; }
#else
// Up to libxml2 2.13, an element opens while at most 256 stand open, so 257
// can; the tree names an element by the part of its tag after the first
// colon, unless that colon comes first or last ("x:ul" is a ul; ":ul" and
// "ul:" are not).
constexpr int most_open_elements = 257;

std::string_view element_name(std::string_view tag) {
  const std::size_t colon = tag.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == tag.size()) return tag;
  return tag.substr(colon + 1);
}
#endif

struct selection {
  xmlParserCtxt* parser = nullptr;
  bool document_started = false;
  bool has_root = false;
  int open_elements = 0;
  std::size_t values = 0;
  std::string joined;
  std::exception_ptr failure;  // no exception may cross libxml2's C frames
};

selection& selection_of(void* context) { return *static_cast<selection*>(context); }

void on_start_document(void* context) { selection_of(context).document_started = true; }

void on_start_element(void* context, const xmlChar* name, const xmlChar** attributes) {
  selection& s = selection_of(context);
  if (!s.document_started) return;
  if (s.open_elements >= most_open_elements) {
    xmlStopParser(s.parser);  // the tree builder halts the parse here in the same way
    return;
  }
  ++s.open_elements;
  s.has_root = true;
  if (element_name(text_of(name)) != "ul" || attributes == nullptr) return;
  bool listed = false;
  for (const xmlChar** a = attributes; *a != nullptr; a += 2)
    listed = listed || (text_of(a[0]) == "class" && text_of(a[1]) == list_class);
  if (!listed) return;
  try {
    for (const xmlChar** a = attributes; *a != nullptr; a += 2) {
      if (text_of(a[0]) != "data-imgname") continue;
      if (s.values++ > 0) s.joined += ", ";
      s.joined += text_of(a[1]);  // an attribute without a value is empty text
    }
  } catch (...) {
    s.failure = std::current_exception();
    xmlStopParser(s.parser);
  }
}

// Every end, written or implied, closes one open element; one before the
// document started closes none, as the tree builder's node stack is empty.
void on_end_element(void* context, const xmlChar*) {
  selection& s = selection_of(context);
  if (s.open_elements > 0) --s.open_elements;
}

// libxml2 ran out of memory while it read the page: an allocation failed, or
// its last error says so. Without this, a page cut short by memory would read
// as one without a root or without the list.
void throw_if_out_of_memory(unsigned long failed_before) {
  const xmlError* last = xmlGetLastError();
  if (failed_allocations != failed_before || (last != nullptr && last->code == XML_ERR_NO_MEMORY))
    throw std::runtime_error(std::strerror(ENOMEM));
}

// A parser context that reports to `events`, through libxml2's public calls.
parser_ptr new_parser(htmlSAXHandler& events, selection& s) {
#if LIBXML_VERSION >= 21100
  return parser_ptr(htmlNewSAXParserCtxt(&events, &s), htmlFreeParserCtxt);
#else
  // Before 2.11 the push parser's context is the one that takes events of
  // one's own; htmlCtxtReadMemory below reads the whole page into it at once.
  return parser_ptr(
      htmlCreatePushParserCtxt(&events, &s, nullptr, 0, nullptr, XML_CHAR_ENCODING_NONE),
      htmlFreeParserCtxt);
#endif
}

// The value of the list's attributes, joined by ", ", read from the events of
// libxml2's HTML parser given the page as htmlReadMemory is given it.
// Throws when memory runs out or the page gives no root element.
std::string skin_list_value(std::string_view page_text) {
  if (page_text.size() > INT_MAX) throw std::runtime_error("page too large to parse");
  htmlSAXHandler events{};
  events.startDocument = on_start_document;
  events.startElement = on_start_element;
  events.endElement = on_end_element;
  events.initialized = 1;  // a handler of the first SAX version, as libxml2's own HTML one
  selection s;
  xmlResetLastError();
  const unsigned long failed_before = failed_allocations;
  parser_ptr parser = new_parser(events, s);
  if (!parser) throw std::runtime_error(std::strerror(ENOMEM));
  s.parser = parser.get();
  // These events build no document; one, if the library made it, is freed.
  xmlFreeDoc(htmlCtxtReadMemory(parser.get(), page_text.data(), static_cast<int>(page_text.size()),
                                nullptr, page_encoding, page_options));
  if (s.failure) std::rethrow_exception(s.failure);
  throw_if_out_of_memory(failed_before);
  if (!s.has_root) throw no_root();
  return std::move(s.joined);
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
  // A page without the list gives the value "", so one empty name: the hero
  // still gets its first image, saved under its display name and "-".
  return names_in(skin_list_value(page_text));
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
