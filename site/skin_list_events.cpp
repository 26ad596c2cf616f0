#include "site/skin_list_events.h"

#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlversion.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

namespace site {

// Building libxml2's tree for a page and searching it costs several times the
// parse itself, and memory many times the page; the selection needs only the
// start tags. What the tree builder does beside building the tree is kept
// here: it starts the document before adding any element, and it holds every
// open element on the parser's node stack, where libxml2 bounds the depth and
// stops the parse at an element too deep. The parser reads that stack only to
// sort blank text (which decides whether blanks are reported as text or as
// ignorable, never which elements follow).

namespace {

using parser_ptr = std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)>;

constexpr std::string_view list_class = "pic-pf-list pic-pf-list3";

struct selection {
  xmlParserCtxt* parser = nullptr;
  bool document_started = false;
  bool has_root = false;
  std::size_t values = 0;
  std::string joined;
  std::exception_ptr failure;  // no exception may cross libxml2's C frames
  xmlNode open_element{};      // the placeholder each open element stands as
  int depth = 0;               // open elements, where libxml2 has no public stack
};

std::string_view text_of(const xmlChar* text) {
  return text == nullptr ? std::string_view()
                         : std::string_view(reinterpret_cast<const char*>(text));
}

// libxml2 ran out of memory: the parser says so, or the library's last error
// does where the parser's context does not keep it (switching the encoding).
// Without this, a page cut short by memory reads as one without a root.
void throw_if_out_of_memory(xmlParserCtxt* parser) {
  const xmlError* in_parser = xmlCtxtGetLastError(parser);
  const xmlError* last = xmlGetLastError();
  if ((in_parser != nullptr && in_parser->code == XML_ERR_NO_MEMORY) ||
      (last != nullptr && last->code == XML_ERR_NO_MEMORY))
    throw std::runtime_error(std::strerror(ENOMEM));
}

// A page that is not empty always gets a parser, unless memory ran out.
void throw_if_no_parser(const xmlParserCtxt* parser, std::string_view page_text) {
  if (parser == nullptr && !page_text.empty()) throw std::runtime_error(std::strerror(ENOMEM));
}

#if LIBXML_VERSION >= 21400
// libxml2 2.14 and later publish no node stack, so the bound is counted here:
// the tree builder keeps at most 256 open elements (2048 with
// HTML_PARSE_HUGE) and halts the parse at the first one beyond. Elements
// keep their whole tag as their name: "x:ul" is not a ul.

selection& selection_of(void* context) { return *static_cast<selection*>(context); }

std::string_view element_name(std::string_view tag) { return tag; }

bool enter_element(selection& s) {
  const int max_depth = (s.parser->options & HTML_PARSE_HUGE) != 0 ? 2048 : 256;
  if (s.depth >= max_depth) {
    xmlStopParser(s.parser);
    return false;
  }
  ++s.depth;
  return true;
}

void leave_element(selection& s) {
  if (s.depth > 0) --s.depth;
}

// htmlReadMemory's own steps, with these events in place of the tree builder's.
void parse(std::string_view page_text, const char* encoding, int options,
           const htmlSAXHandler& events, selection& s) {
  xmlResetLastError();
  parser_ptr parser(htmlNewSAXParserCtxt(&events, &s), xmlFreeParserCtxt);
  throw_if_no_parser(parser.get(), page_text);
  if (!parser) return;
  s.parser = parser.get();
  // No tree is built with these events; a document, if one came, is freed.
  xmlFreeDoc(htmlCtxtReadMemory(parser.get(), page_text.data(), static_cast<int>(page_text.size()),
                                nullptr, encoding, options));
  throw_if_out_of_memory(parser.get());
}

#else
// Up to libxml2 2.13 the parser's node stack is published, and the tree
// builder's bound is that stack's own: every open element is pushed there as
// one empty placeholder. The tree names an element by the part of its tag
// after the first colon, unless that colon comes first or last: "x:ul" is a
// ul; ":ul" and "ul:" are not.

selection& selection_of(void* context) {
  return *static_cast<selection*>(static_cast<xmlParserCtxt*>(context)->_private);
}

std::string_view element_name(std::string_view tag) {
  const std::size_t colon = tag.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == tag.size()) return tag;
  return tag.substr(colon + 1);
}

bool enter_element(selection& s) { return nodePush(s.parser, &s.open_element) >= 0; }

void leave_element(selection& s) { nodePop(s.parser); }

// The steps of htmlReadMemory, with these events in place of the tree builder's.
void parse(std::string_view page_text, const char* encoding, int options,
           const htmlSAXHandler& events, selection& s) {
  xmlResetLastError();
  parser_ptr parser(xmlCreateMemoryParserCtxt(page_text.data(), static_cast<int>(page_text.size())),
                    xmlFreeParserCtxt);
  throw_if_no_parser(parser.get(), page_text);
  if (!parser) return;
  s.parser = parser.get();
  std::memcpy(parser->sax, &events, sizeof(xmlSAXHandlerV1));
  parser->_private = &s;
  htmlCtxtUseOptions(parser.get(), options);
  parser->html = 1;
  if (encoding != nullptr) {
    if (xmlCharEncodingHandler* converter = xmlFindCharEncodingHandler(encoding)) {
      xmlSwitchToEncoding(parser.get(), converter);
      throw_if_out_of_memory(parser.get());
      if (parser->input->encoding != nullptr)
        xmlFree(const_cast<xmlChar*>(parser->input->encoding));
      parser->input->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>(encoding));
    }
  }
  htmlParseDocument(parser.get());
  throw_if_out_of_memory(parser.get());
}
#endif

void on_start_document(void* context) { selection_of(context).document_started = true; }

void on_start_element(void* context, const xmlChar* name, const xmlChar** attributes) {
  selection& s = selection_of(context);
  if (!s.document_started || !enter_element(s)) return;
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

void on_end_element(void* context, const xmlChar*) { leave_element(selection_of(context)); }

}  // namespace

std::optional<std::string> skin_list_value_from_events(std::string_view page_text,
                                                       const char* encoding, int options) {
  if (page_text.size() > INT_MAX) throw std::runtime_error("page too large to parse");
  htmlSAXHandler events{};
  events.startDocument = on_start_document;
  events.startElement = on_start_element;
  events.endElement = on_end_element;
  events.initialized = 1;  // a handler of the first SAX version, as libxml2's own HTML one
  selection s;
  s.open_element.type = XML_ELEMENT_NODE;
  parse(page_text, encoding, options, events, s);
  if (s.failure) std::rethrow_exception(s.failure);
  if (!s.has_root) return std::nullopt;
  return std::move(s.joined);
}

}  // namespace site
