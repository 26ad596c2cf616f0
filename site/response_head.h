#pragma once

#include <string>
#include <string_view>

namespace site {

// The reading of a response's head, apart from any connection: the lines
// libcurl hands over one by one (status line, header fields, the blank line
// that ends each section; 1xx interim sections before the final one, trailer
// fields after a chunked body) in, the fields the request acts on out.
//
// It reads no more leniently than libcurl frames the body: a line libcurl
// would read otherwise, or not act on, where we would act, fails the response
// as malformed instead of being read our own way.

// What the final response's header section says.
struct response_head {
  int status = 0;
  std::string content_type;      // empty when there is none
  std::string content_encoding;  // every Content-Encoding field, joined by ", "
  std::string location;
  std::string content_length;  // the announced length, without leading zeros; empty when none
  bool chunked = false;        // Transfer-Encoding: chunked frames the body
};

// A head being read, line by line.
struct head_reader {
  response_head head;     // of the section being read; the final one's once `complete`
  bool complete = false;  // the final response's header section has ended: later lines are trailers
  bool status_read = false;          // the section being read has had its status line
  bool lengths_differ = false;       // a later Content-Length differs from the first one
  bool length_not_a_number = false;  // a Content-Length holds more than digits
  bool transfer_encoding_seen = false;
  std::string transfer_encoding;  // every Transfer-Encoding field, joined by ", "
};

// Reads one line of the head, with its line end. Lines after the final
// section's end (trailer fields) are passed over.
// Throws std::runtime_error "malformed response: ..." when the line cannot be
// read the way libcurl reads it: a status line that is not one, a field line
// without a colon or with a blank before it, a folded line (a line starting
// with a blank, which libcurl does not join to the field before it), an
// unrequested 101 Switching Protocols, Content-Length fields that differ or
// hold more than digits (unless chunked framing makes them void); and
// "unsupported transfer coding: ..." when the body is framed by anything but
// chunked alone.
void read_head_line(head_reader& reader, std::string_view line);

// True for the statuses whose Location is followed: 301, 302, 303, 307, 308.
bool is_redirect(int status);

// True for the final statuses libcurl reads no body after, whatever the
// framing says: 204 and 304.
bool has_no_body(int status);

}  // namespace site
