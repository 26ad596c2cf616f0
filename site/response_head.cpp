#include "site/response_head.h"

#include <stdexcept>

#include "site/http_text.h"
#include "site/response_head_internal.h"
#include "text/ascii.h"
#include "text/report.h"

namespace site {

namespace {

// "HTTP/1.1 200 OK" gives 200. The code is three digits after the version and
// one space, as libcurl reads it; anything else is not a status line. The
// version is HTTP/1.0 or HTTP/1.1, as the connection speaks HTTP/1.1: libcurl
// 7.88 takes "HTTP/2.0 200" over it for an HTTP/2 response (whose body no
// closing could cut short) while framing the body as HTTP/1's; libcurl 8
// refuses it.
int status_of(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") throw malformed_response("no status line");
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4)
    throw malformed_response("bad status line");
  const std::string_view version = line.substr(0, space);
  if (version != "HTTP/1.1" && version != "HTTP/1.0")
    throw malformed_response("an HTTP version other than 1.0 or 1.1");
  const std::string_view code = line.substr(space + 1, 3);
  const std::string_view after = line.substr(space + 4, 1);
  if (!text::is_digit(code[0]) || !text::is_digit(code[1]) || !text::is_digit(code[2]) ||
      code[0] == '0' || (!after.empty() && after != " " && after != "\r" && after != "\n"))
    throw malformed_response("bad status line");
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// Notes the lengths of a Content-Length field ("5120" or a list "5120, 5120"),
// read as numbers: "010" and "10" agree.
void note_lengths(head_reader& reader, std::string_view value) {
  if (trim_blanks(value).empty()) reader.length_not_a_number = true;
  while (!value.empty()) {
    std::string_view length = take_list_item(value);
    // libcurl reads the digits it finds at the start and passes over the
    // rest, so "0x1400" would frame an empty body: only digits are a length.
    if (length.empty() || length.find_first_not_of("0123456789") != std::string_view::npos)
      reader.length_not_a_number = true;
    while (length.size() > 1 && length.front() == '0') length.remove_prefix(1);
    if (reader.head.content_length.empty())
      reader.head.content_length = length;
    else if (length != reader.head.content_length)
      reader.lengths_differ = true;
  }
}

void append_listed(std::string& list, std::string_view value) {
  if (!list.empty()) list += ", ";
  list += value;
}

// Of the transfer codings, libcurl finds the end of a chunked body alone (its
// framing the program reads itself) and hands over the bytes of any other as
// they came (gzip too, with content decoding left to us).
// A server may apply another coding only for a client that asked for it in a
// TE field, which this one never sends. So anything but chunked alone fails:
// gzip-coded bytes, an unknown coding's bytes or chunks joined out of a
// "chunked, gzip" body would otherwise pass as the body itself.
void check_transfer_coding(const std::string& listed) {
  int codings = 0;
  bool chunked = false;
  std::string_view rest = listed;
  while (!rest.empty()) {
    const std::string_view name = take_list_item(rest);
    if (name.empty()) continue;
    ++codings;
    chunked = text::equal_ignoring_case(name, "chunked");
  }
  if (codings != 1 || !chunked)
    throw std::runtime_error("unsupported transfer coding: " +
                             (listed.empty() ? "(none)" : text::shown_text(listed)));
}

void end_section(head_reader& reader) {
  const bool transfer_coded = reader.transfer_encoding_seen;
  const int status = reader.head.status;
  // libcurl takes everything after a 101 as the new protocol's bytes, the
  // next status line included; this client never asks to switch.
  if (status == 101) throw malformed_response("101 Switching Protocols that was not asked for");
  if (status < 200) {  // an interim response: its fields say nothing of the final one
    reader = head_reader{};
    return;
  }
  if (transfer_coded) check_transfer_coding(reader.transfer_encoding);
  reader.head.chunked = transfer_coded;
  // libcurl takes the last of several lengths; with differing ones the
  // body's end is unknown, and a short image would pass as whole.
  if (reader.lengths_differ && !transfer_coded)
    throw malformed_response("Content-Length fields that differ");
  if (reader.length_not_a_number && !transfer_coded)
    throw malformed_response("a Content-Length that is not a number");
  reader.complete = true;
}

// A field line's name and value, the value without its blanks.
struct field_line {
  std::string_view name;
  std::string_view value;
};

// Throws a "malformed response" for a line libcurl would read otherwise than
// as one field.
field_line split_field_line(std::string_view line) {
  // libcurl 7.88 acts on "Transfer-Encoding:\r\n chunked" as on an empty
  // field, and reads the body to the connection's end: joining the fold
  // would frame it differently from libcurl.
  if (text::is_blank(line.front())) throw malformed_response("folded header line");
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) throw malformed_response("header line without a colon");
  const std::string_view name = line.substr(0, colon);
  // libcurl does not take "Content-Encoding :" for Content-Encoding; a field
  // it passes over must not steer the decoding.
  if (name.find_first_of(" \t") != std::string_view::npos)
    throw malformed_response("blank in a header field name");
  return {name, trim_blanks(line.substr(colon + 1))};
}

// Keeps what the head's reader needs of one field; other fields are passed over.
void note_field(head_reader& reader, const field_line& field) {
  response_head& head = reader.head;
  if (text::equal_ignoring_case(field.name, "content-length")) {
    note_lengths(reader, field.value);
  } else if (text::equal_ignoring_case(field.name, "transfer-encoding")) {
    reader.transfer_encoding_seen = true;
    append_listed(reader.transfer_encoding, field.value);
  } else if (text::equal_ignoring_case(field.name, "content-type")) {
    head.content_type = field.value;
  } else if (text::equal_ignoring_case(field.name, "content-encoding")) {
    append_listed(head.content_encoding, field.value);
  } else if (text::equal_ignoring_case(field.name, "location")) {
    head.location = field.value;
  }
}

}  // namespace

void read_head_line(head_reader& reader, std::string_view line) {
  if (reader.complete) return;
  if (!reader.status_read) {
    reader.head.status = status_of(line);
    reader.status_read = true;
    return;
  }
  // libcurl ends the section at a line that begins with CR or LF.
  if (line.empty() || line.front() == '\r' || line.front() == '\n') {
    end_section(reader);
    return;
  }
  note_field(reader, split_field_line(line));
}

response_head read_response_head(std::string_view bytes) {
  head_reader reader;
  while (!reader.complete) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) throw malformed_response("the head ends early");
    read_head_line(reader, bytes.substr(0, end + 1));
    bytes.remove_prefix(end + 1);
  }
  return reader.head;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool has_no_body(int status) { return status == 204 || status == 304; }

}  // namespace site
