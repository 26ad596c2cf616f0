#include "site/skin_list.h"

#include <libxml/HTMLparser.h>
#include <libxml/xmlmemory.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "os/console.h"
#include "os/interrupt.h"
#include "site/request.h"
#include "site/skin_list_events.h"
#include "site/skin_list_reading.h"
#include "site/urls.h"

namespace site {

namespace {

void ignore_generic(void*, const char*, ...) {}

// libxml2 2.9 can spin for ever inside htmlParseDocument once an allocation
// has failed in a page (a 20 MiB attribute under `ulimit -v` of 180 MiB). So
// its allocations come through these, and one that fails while the run reads
// a page starts the failure deadline (os/interrupt.h): the run ends by itself,
// with the report below, even if libxml2 never returns.
const char* out_of_memory_report = nullptr;  // set while a page is read

void note_failed_allocation() noexcept {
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
  const page_reading reading("hero page " + os::shown_text(url) + ": " + std::strerror(ENOMEM));
  try {
    return skin_names_from(page);
  } catch (const std::exception& e) {
    throw std::runtime_error("hero page " + os::shown_text(url) + ": " + os::failure_text(e));
  }
}

}  // namespace site
