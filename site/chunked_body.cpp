#include "site/chunked_body.h"

#include <stdexcept>
#include <string_view>

#include "site/http_text.h"

namespace site {

namespace {

// Where in the framing the next byte falls.
enum class at {
  size,           // the chunk size's hex digits
  after_size,     // blanks after the size, before ";" or the line end
  extension,      // a chunk extension, up to the line end
  data,           // the chunk's data
  data_end,       // the chunk's data ended: its line end must follow
  trailer_start,  // the start of a trailer field line, or of the empty line that ends the body
  trailer_name,   // a trailer field's name, up to its colon
  trailer_value,  // a trailer field's value, up to the line end
  line_feed,      // a line's CR came: its LF must follow
  done,           // the body has ended
};

// A chunk size has at most 16 hex digits, leading zeros included, as libcurl
// reads no more; it is bounded further by the body's own size limit.
constexpr int max_size_digits = 16;

// A byte a field value or an extension may hold: visible ASCII, blanks and
// bytes above ASCII, never a control character.
bool is_field_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 0x20 && b != 0x7F);
}

std::runtime_error malformed(const char* why) {
  return std::runtime_error(std::string("malformed response: ") + why);
}

struct chunked_stage final : coding_stage {
  at where = at::size;
  int digits = 0;               // of the size being read
  unsigned long long left = 0;  // the size read, then the data still to come of the chunk
  at after_line = at::size;     // where a line whose CR came goes on, once its LF has
  const char* lone_cr = "";     // the failure when that LF does not come

  std::string_view step(std::string_view& in) override;
  bool has_more() const override { return false; }  // output is a view of the input: never held
  void end_input() override {}
  void check_complete() const override {
    if (where != at::done) throw malformed("the chunked body ends early");
  }

  void take_size_digit(char c);
  bool take_line_end(char c, at next, const char* without_lf);
  at after_size_line() const { return left == 0 ? at::trailer_start : at::data; }
  void take_framing_byte(char c);
};

void chunked_stage::take_size_digit(char c) {
  const int value = hex_digit_value(c);
  if (value >= 0) {
    if (++digits > max_size_digits) throw malformed("a chunk size of more than 16 digits");
    left = left * 16 + static_cast<unsigned>(value);
    return;
  }
  if (digits == 0) throw malformed("a chunk size line without a size");
  digits = 0;
  where = at::after_size;
  take_framing_byte(c);
}

// A line end at `c`, CRLF or LF alone, after which the framing goes on at
// `next`; false when `c` begins none.
bool chunked_stage::take_line_end(char c, at next, const char* without_lf) {
  if (c == '\n') {
    where = next;
  } else if (c == '\r') {
    where = at::line_feed;
    after_line = next;
    lone_cr = without_lf;
  } else {
    return false;
  }
  return true;
}

// One byte of framing (anything but a chunk's data). After the size line
// comes the chunk's data or, after the last chunk (size 0), the trailer section.
void chunked_stage::take_framing_byte(char c) {
  switch (where) {
    case at::size:
      return take_size_digit(c);
    case at::after_size:
      if (is_blank(c)) return;
      if (c == ';')
        where = at::extension;
      else if (!take_line_end(c, after_size_line(), "a CR without LF in a chunk size line"))
        throw malformed("a chunk size followed by more than an extension");
      return;
    case at::extension:
      if (!take_line_end(c, after_size_line(), "a CR without LF in a chunk size line") &&
          !is_field_byte(c))
        throw malformed("a control character in a chunk extension");
      return;
    case at::data_end:
      if (!take_line_end(c, at::size, "a CR without LF after chunk data"))
        throw malformed("chunk data longer than its size");
      return;
    case at::trailer_start:
      if (take_line_end(c, at::done, "a CR without LF at the chunked body's end")) return;
      if (!is_token_char(c)) throw malformed("a trailer field line that is not a field");
      where = at::trailer_name;
      return;
    case at::trailer_name:
      if (c == ':')
        where = at::trailer_value;
      else if (!is_token_char(c))
        throw malformed("a trailer field line that is not a field");
      return;
    case at::trailer_value:
      if (!take_line_end(c, at::trailer_start, "a CR without LF in a trailer field") &&
          !is_field_byte(c))
        throw malformed("a control character in a trailer field");
      return;
    case at::line_feed:
      if (c != '\n') throw malformed(lone_cr);
      where = after_line;
      return;
    case at::data:
    case at::done:
      return;
  }
}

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
    take_framing_byte(c);
  }
  return {};
}

}  // namespace

std::unique_ptr<coding_stage> chunked_body_stage() { return std::make_unique<chunked_stage>(); }

}  // namespace site
