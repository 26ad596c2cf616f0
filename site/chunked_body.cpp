#include "site/chunked_body.h"

#include <stdexcept>
#include <string_view>

namespace {

// Where in the framing the next byte falls.
enum class at {
  size,              // the chunk size's hex digits
  after_size,        // blanks after the size, before ";" or the line end
  extension,         // a chunk extension, up to the line end
  size_line_lf,      // the size line's CR came: its LF must follow
  data,              // the chunk's data
  data_end,          // the chunk's data ended: its line end must follow
  data_end_lf,       // ... its CR came: the LF must follow
  trailer_start,     // the start of a trailer field line, or of the empty line that ends the body
  trailer_name,      // a trailer field's name, up to its colon
  trailer_value,     // a trailer field's value, up to the line end
  trailer_value_lf,  // a trailer line's CR came: its LF must follow
  final_lf,          // the empty last line's CR came: its LF must follow
  done,              // the body has ended
};

// A chunk size has at most 16 hex digits, leading zeros included, as libcurl
// reads no more; it is bounded further by the body's own size limit.
constexpr int max_size_digits = 16;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A byte a field value or an extension may hold: visible ASCII, blanks and
// bytes above ASCII, never a control character.
bool is_field_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 0x20 && b != 0x7F);
}

// A byte of a token (RFC 9110, 5.6.2), as a field name is made of.
bool is_token_byte(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::runtime_error malformed(const char* why) {
  return std::runtime_error(std::string("malformed response: ") + why);
}

struct chunked_stage final : coding_stage {
  at where = at::size;
  int digits = 0;               // of the size being read
  unsigned long long left = 0;  // the size being read, then the data still to come of the chunk

  std::string_view step(std::string_view& in) override;
  bool has_more() const override { return false; }  // output is a view of the input: never held
  void end_input() override {}
  void check_complete() const override {
    if (where != at::done) throw malformed("the chunked body ends early");
  }

  void take_size_digit(char c);
  void end_line_of_size();
  void take_framing_byte(char c);
};

void chunked_stage::take_size_digit(char c) {
  const int value = hex_value(c);
  if (value >= 0) {
    if (++digits > max_size_digits) throw malformed("a chunk size of more than 16 digits");
    left = left * 16 + static_cast<unsigned>(value);
    return;
  }
  if (digits == 0) throw malformed("a chunk size line without a size");
  where = at::after_size;
  take_framing_byte(c);
}

// The size line has ended: its chunk's data follows, or, after the last
// chunk (size 0), the trailer section.
void chunked_stage::end_line_of_size() {
  where = left == 0 ? at::trailer_start : at::data;
  digits = 0;
}

// One byte of framing (anything but a chunk's data).
void chunked_stage::take_framing_byte(char c) {
  switch (where) {
    case at::size:
      return take_size_digit(c);
    case at::after_size:
      if (is_blank(c)) return;
      if (c == ';')
        where = at::extension;
      else if (c == '\r')
        where = at::size_line_lf;
      else if (c == '\n')
        end_line_of_size();
      else
        throw malformed("a chunk size followed by more than an extension");
      return;
    case at::extension:
      if (c == '\r')
        where = at::size_line_lf;
      else if (c == '\n')
        end_line_of_size();
      else if (!is_field_byte(c))
        throw malformed("a control character in a chunk extension");
      return;
    case at::size_line_lf:
      if (c != '\n') throw malformed("a CR without LF in a chunk size line");
      return end_line_of_size();
    case at::data_end:
      if (c == '\r')
        where = at::data_end_lf;
      else if (c == '\n')
        where = at::size;
      else
        throw malformed("chunk data longer than its size");
      return;
    case at::data_end_lf:
      if (c != '\n') throw malformed("a CR without LF after chunk data");
      where = at::size;
      return;
    case at::trailer_start:
      if (c == '\r')
        where = at::final_lf;
      else if (c == '\n')
        where = at::done;
      else if (is_token_byte(c))
        where = at::trailer_name;
      else
        throw malformed("a trailer field line that is not a field");
      return;
    case at::trailer_name:
      if (c == ':')
        where = at::trailer_value;
      else if (!is_token_byte(c))
        throw malformed("a trailer field line that is not a field");
      return;
    case at::trailer_value:
      if (c == '\r')
        where = at::trailer_value_lf;
      else if (c == '\n')
        where = at::trailer_start;
      else if (!is_field_byte(c))
        throw malformed("a control character in a trailer field");
      return;
    case at::trailer_value_lf:
      if (c != '\n') throw malformed("a CR without LF in a trailer field");
      where = at::trailer_start;
      return;
    case at::final_lf:
      if (c != '\n') throw malformed("a CR without LF at the chunked body's end");
      where = at::done;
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
