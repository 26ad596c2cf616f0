#include "site/chunked_body.h"

#include <stdexcept>
#include <string>

#include "site/http_text.h"
#include "text/ascii.h"

namespace site {

namespace {

using at = chunked_stage::at;

// A chunk size has at most 16 hex digits, leading zeros included, as libcurl
// reads no more; it is bounded further by the body's own size limit.
constexpr int max_size_digits = 16;

// A byte a field value or an extension may hold: visible ASCII, blanks and
// bytes above ASCII, never a control character.
bool is_field_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 0x20 && b != 0x7F);
}

void take_framing_byte(chunked_stage& stage, char c);

void take_size_digit(chunked_stage& stage, char c) {
  const int value = text::hex_digit_value(c);
  if (value >= 0) {
    if (++stage.digits > max_size_digits)
      throw malformed_response("a chunk size of more than 16 digits");
    stage.left = stage.left * 16 + static_cast<unsigned>(value);
    return;
  }
  if (stage.digits == 0) throw malformed_response("a chunk size line without a size");
  stage.digits = 0;
  stage.where = at::after_size;
  take_framing_byte(stage, c);
}

// A line end at `c`, CRLF or LF alone, after which the framing goes on at
// `next`; false when `c` begins none.
bool take_line_end(chunked_stage& stage, char c, at next, const char* without_lf) {
  if (c == '\n') {
    stage.where = next;
  } else if (c == '\r') {
    stage.where = at::line_feed;
    stage.after_line = next;
    stage.lone_cr = without_lf;
  } else {
    return false;
  }
  return true;
}

// After the size line comes the chunk's data or, after the last chunk (size
// 0), the trailer section.
at after_size_line(const chunked_stage& stage) {
  return stage.left == 0 ? at::trailer_start : at::data;
}

// One byte of framing (anything but a chunk's data).
void take_framing_byte(chunked_stage& stage, char c) {
  switch (stage.where) {
    case at::size:
      return take_size_digit(stage, c);
    case at::after_size:
      if (text::is_blank(c)) return;
      if (c == ';')
        stage.where = at::extension;
      else if (!take_line_end(stage, c, after_size_line(stage),
                              "a CR without LF in a chunk size line"))
        throw malformed_response("a chunk size followed by more than an extension");
      return;
    case at::extension:
      if (!take_line_end(stage, c, after_size_line(stage),
                         "a CR without LF in a chunk size line") &&
          !is_field_byte(c))
        throw malformed_response("a control character in a chunk extension");
      return;
    case at::data_end:
      if (!take_line_end(stage, c, at::size, "a CR without LF after chunk data"))
        throw malformed_response("chunk data longer than its size");
      return;
    case at::trailer_start:
      if (take_line_end(stage, c, at::done, "a CR without LF at the chunked body's end")) return;
      if (!is_token_char(c)) throw malformed_response("a trailer field line that is not a field");
      stage.where = at::trailer_name;
      return;
    case at::trailer_name:
      if (c == ':')
        stage.where = at::trailer_value;
      else if (!is_token_char(c))
        throw malformed_response("a trailer field line that is not a field");
      return;
    case at::trailer_value:
      if (!take_line_end(stage, c, at::trailer_start, "a CR without LF in a trailer field") &&
          !is_field_byte(c))
        throw malformed_response("a control character in a trailer field");
      return;
    case at::line_feed:
      if (c != '\n') throw malformed_response(stage.lone_cr);
      stage.where = stage.after_line;
      return;
    case at::data:
    case at::done:
      return;
  }
}

}  // namespace

// Reads framing byte by byte up to the next chunk data, which it hands on
// as a view of `in`, as much of it as `in` holds.
std::string_view chunked_stage::step(std::string_view& in) {
  while (!in.empty()) {
    if (where == at::done) {
      in = {};
      return {};
    }
    if (where == at::data) {
      const std::size_t n = left < in.size() ? static_cast<std::size_t>(left) : in.size();
      const std::string_view data = in.substr(0, n);
      in.remove_prefix(n);
      left -= n;
      if (left == 0) where = at::data_end;
      return data;
    }
    const char c = in.front();
    in.remove_prefix(1);
    take_framing_byte(*this, c);
  }
  return {};
}

void chunked_stage::check_complete() const {
  if (where != at::done) throw malformed_response("the chunked body ends early");
}

}  // namespace site
