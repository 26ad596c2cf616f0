#include "site/skin_list_events.h"

#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

// Building libxml2's tree for a page and searching it costs several times the
// parse itself, and memory many times the page; the selection needs only the
// start tags. What the tree builder does beside building the tree is kept
// here: it starts the document before adding any element, and it pushes every
// element on the parser's node stack, where libxml2 bounds the depth and stops
// the parse at an element too deep. The parser also reads that stack when it
// sorts blank text (which decides only whether blanks are reported as text or
// as ignorable, never which elements follow), so every open element stands
// there as one empty placeholder.

namespace {

using parser_ptr = std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)>;

constexpr std::string_view list_class = "pic-pf-list pic-pf-list3";

struct selection {
  bool document_started = false;
  bool has_root = false;
  std::size_t values = 0;
  std::string joined;
  std::exception_ptr failure;  // no exception may cross libxml2's C frames
  xmlNode open_element{};
};

selection& selection_of(void* context) {
  return *static_cast<selection*>(static_cast<xmlParserCtxt*>(context)->_private);
}

std::string_view text_of(const xmlChar* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

// The element name the tree gets for a tag name: the part after the first
// colon, unless that colon comes first or last. "x:ul" is a ul; ":ul" and
// "ul:" are not.
std::string_view element_name(std::string_view tag) {
  const std::size_t colon = tag.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == tag.size()) return tag;
  return tag.substr(colon + 1);
}

void on_start_document(void* context) { selection_of(context).document_started = true; }

void on_start_element(void* context, const xmlChar* name, const xmlChar** attributes) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  selection& s = selection_of(context);
  if (!s.document_started || nodePush(parser, &s.open_element) < 0) return;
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
    xmlStopParser(parser);
  }
}

void on_end_element(void* context, const xmlChar*) { nodePop(static_cast<xmlParserCtxt*>(context)); }

// libxml2 ran out of memory: the parser says so, or the library's last error
// does where the parser's context does not keep it (switching the encoding).
void throw_if_out_of_memory(const xmlParserCtxt* parser) {
  const xmlError* last = xmlGetLastError();
  if (parser->errNo == XML_ERR_NO_MEMORY || (last != nullptr && last->code == XML_ERR_NO_MEMORY))
    throw std::runtime_error(std::strerror(ENOMEM));
}

}  // namespace

std::optional<std::string> skin_list_value_from_events(std::string_view page_text,
                                                       const char* encoding, int options) {
  if (page_text.size() > INT_MAX) throw std::runtime_error("page too large to parse");
  // The steps of htmlReadMemory, with these events in place of the tree builder's.
  parser_ptr parser(xmlCreateMemoryParserCtxt(page_text.data(), static_cast<int>(page_text.size())),
                    xmlFreeParserCtxt);
  if (!parser && !page_text.empty()) throw std::runtime_error(std::strerror(ENOMEM));
  if (!parser) return std::nullopt;
  xmlSAXHandlerV1 events{};
  events.startDocument = on_start_document;
  events.startElement = on_start_element;
  events.endElement = on_end_element;
  events.initialized = 1;  // a handler of the first SAX version, as libxml2's own HTML one
  std::memcpy(parser->sax, &events, sizeof events);
  selection s;
  s.open_element.type = XML_ELEMENT_NODE;
  parser->_private = &s;

  htmlCtxtUseOptions(parser.get(), options);
  parser->html = 1;
  if (encoding != nullptr) {
    if (xmlCharEncodingHandler* converter = xmlFindCharEncodingHandler(encoding)) {
      xmlResetLastError();
      xmlSwitchToEncoding(parser.get(), converter);
      throw_if_out_of_memory(parser.get());
      if (parser->input->encoding != nullptr)
        xmlFree(const_cast<xmlChar*>(parser->input->encoding));
      parser->input->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>(encoding));
    }
  }
  htmlParseDocument(parser.get());
  if (s.failure) std::rethrow_exception(s.failure);
  throw_if_out_of_memory(parser.get());
  if (!s.has_root) return std::nullopt;
  return std::move(s.joined);
}
