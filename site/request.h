#pragma once

#include <cstddef>
#include <string>

namespace site {

// Bounds on one request. The defaults are the program's; tests shorten them.
struct request_limits {
  long connect_seconds = 30;          // to open a connection
  long stall_seconds = 60;            // with no byte received
  std::size_t max_body = 256u << 20;  // decoded body, in bytes
  int max_redirects = 30;
};

// The body of the last response of one GET, and that response's Content-Type.
struct site_response {
  std::string body;
  std::string content_type;  // empty when the response has none
};

// Starts libcurl for the run; once, before any request and before other
// threads start. Throws std::runtime_error when it cannot.
void init_requests();

// One GET of `url` with the run's header, following redirects, with gzip and
// deflate undone. The status code is looked at only to follow a redirect:
// an error page is a body like any other, so a skin the server answers with
// one still gets its file, and the run never skips an image on its own.
// Throws std::runtime_error naming the URL when the request cannot be
// completed; interrupted_error when the user interrupts it.
site_response fetch_response(const std::string& url, const request_limits& limits = {});

// The body of one GET, as bytes.
std::string fetch(const std::string& url);

// The body of one GET as UTF-8 text, decoded by what the response declares.
std::string fetch_text(const std::string& url);

// The body of one GET as UTF-8 text, decoded by the encoding detected from its bytes.
std::string fetch_page_text(const std::string& url);

}  // namespace site
