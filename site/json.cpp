#include "site/json.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "site/json_internal.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace site {

namespace {

// How deep arrays and objects may nest. The reader keeps the open ones in a
// list of its own, not on the call stack, so any stack takes any depth; the
// bound keeps what the program accepts the same everywhere.
constexpr std::size_t max_depth = 1000;

// A container's word: its kind in the two top bits, the index of the word after
// its last value in the rest. Offsets and indexes fit in the rest as long as the
// text is shorter than `end_mask` bytes.
constexpr std::uint32_t container_bit = 0x80000000u;
constexpr std::uint32_t object_bit = 0x40000000u;
constexpr std::uint32_t end_mask = 0x3FFFFFFFu;

struct cursor {
  std::string_view text;
  std::size_t pos = 0;
};

[[noreturn]] void fail(const cursor& c, std::string_view what) {
  throw std::runtime_error("invalid JSON at offset " + std::to_string(c.pos) + ": " +
                           std::string(what));
}

// The byte at the cursor as 0..255, or -1 at the end of the text.
int peek(const cursor& c) {
  if (c.pos >= c.text.size()) return -1;
  return static_cast<unsigned char>(c.text[c.pos]);
}

bool consume(cursor& c, char ch) {
  if (peek(c) != static_cast<unsigned char>(ch)) return false;
  ++c.pos;
  return true;
}

bool consume_word(cursor& c, std::string_view word) {
  if (!c.text.substr(c.pos).starts_with(word)) return false;
  c.pos += word.size();
  return true;
}

void expect(cursor& c, char ch, std::string_view what) {
  if (!consume(c, ch)) fail(c, what);
}

void skip_space(cursor& c) {
  while (peek(c) == ' ' || peek(c) == '\t' || peek(c) == '\n' || peek(c) == '\r') ++c.pos;
}

// True when a digit is at the cursor.
bool digit_next(const cursor& c) { return c.pos < c.text.size() && text::is_digit(c.text[c.pos]); }

void scan_digits(cursor& c) {
  if (!digit_next(c)) fail(c, "expected a digit");
  while (digit_next(c)) ++c.pos;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
void scan_number(cursor& c) {
  if (peek(c) != '-' && !digit_next(c)) fail(c, "expected a value");
  consume(c, '-');
  if (!consume(c, '0')) scan_digits(c);
  if (consume(c, '.')) scan_digits(c);
  if (consume(c, 'e') || consume(c, 'E')) {
    if (!consume(c, '+')) consume(c, '-');
    scan_digits(c);
  }
}

void skip_number(cursor& c) {
  const int ch = peek(c);
  if ((ch == 'N' && consume_word(c, "NaN")) || (ch == 'I' && consume_word(c, "Infinity")) ||
      (ch == '-' && consume_word(c, "-Infinity")))
    return;
  scan_number(c);
}

// The value of four hex digits at `pos`, or -1 when they are not there.
int hex4_at(std::string_view in, std::size_t pos) {
  if (in.size() < 4 || pos > in.size() - 4) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const int digit = text::hex_digit_value(in[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The character onto the string being read, when its text is kept (`to` is
// null while a value is only stepped over).
void keep_character(std::string* to, int code) {
  if (to != nullptr) text::append_utf8(*to, static_cast<char32_t>(code));
}

// After "\u": a high surrogate takes a following "\uDC00".."\uDFFF" with it;
// a surrogate without its partner becomes U+FFFD, and whatever follows it is
// read as usual ("\uD800\u0041" gives U+FFFD then "A").
void append_unicode_escape(cursor& c, std::string* out) {
  const int first = hex4_at(c.text, c.pos);
  if (first < 0) fail(c, "expected four hex digits after \\u");
  c.pos += 4;
  if (first < 0xD800 || first > 0xDFFF) return keep_character(out, first);
  const int second = c.text.substr(c.pos).starts_with("\\u") ? hex4_at(c.text, c.pos + 2) : -1;
  if (first > 0xDBFF || second < 0xDC00 || second > 0xDFFF) return keep_character(out, 0xFFFD);
  c.pos += 6;
  keep_character(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
}

void append_escape(cursor& c, std::string* out) {
  const int ch = peek(c);
  const std::string_view from = "\"\\/bfnrt";
  const std::string_view to = "\"\\/\b\f\n\r\t";
  const std::size_t found = ch < 0 ? from.npos : from.find(static_cast<char>(ch));
  if (found == from.npos && ch != 'u') fail(c, "invalid escape");
  ++c.pos;
  if (ch == 'u') return append_unicode_escape(c, out);
  if (out != nullptr) *out += to[found];
}

// At the opening quote: checks the string and, unless `out` is null, appends
// its value; copies runs of plain bytes in one go.
void read_string(cursor& c, std::string* out) {
  ++c.pos;
  for (;;) {
    const std::size_t run = c.pos;
    while (peek(c) >= 0x20 && peek(c) != '"' && peek(c) != '\\') ++c.pos;
    if (out != nullptr) out->append(c.text, run, c.pos - run);
    if (peek(c) < 0) fail(c, "unterminated string");
    if (consume(c, '"')) return;
    if (!consume(c, '\\')) fail(c, "control character in string");
    append_escape(c, out);
  }
}

// Counts the words a document needs.
struct word_count {
  std::size_t words = 0;
  void scalar(std::size_t) { ++words; }
  void open(bool) { ++words; }
  void close() {}
};

// Writes the words into a tape that has room for all of them.
struct tape_writer {
  std::vector<std::uint32_t>& tape;
  std::vector<std::size_t> open_words;  // the words of the containers still open
  void scalar(std::size_t offset) { tape.push_back(static_cast<std::uint32_t>(offset)); }
  void open(bool object) {
    open_words.push_back(tape.size());
    tape.push_back(container_bit | (object ? object_bit : 0));
  }
  void close() {
    tape[open_words.back()] |= static_cast<std::uint32_t>(tape.size());
    open_words.pop_back();
  }
};

template <class sink>
void scan_scalar(cursor& c, sink& out) {
  out.scalar(c.pos);
  // The first byte tells which word could follow; numbers are the common case.
  switch (peek(c)) {
    case '"':
      return read_string(c, nullptr);
    case 'n':
      if (consume_word(c, "null")) return;
      break;
    case 't':
      if (consume_word(c, "true")) return;
      break;
    case 'f':
      if (consume_word(c, "false")) return;
      break;
  }
  skip_number(c);
}

// From a member's start to its value: the name, the colon.
template <class sink>
void scan_name(cursor& c, sink& out) {
  skip_space(c);
  if (peek(c) != '"') fail(c, "expected a member name");
  out.scalar(c.pos);
  read_string(c, nullptr);
  skip_space(c);
  expect(c, ':', "expected ':'");
}

// At a value's first byte, with the closing bracket of each container open
// around it in `closers`. A scalar is scanned whole; an array or object is
// opened, and closed at once when empty. Returns true when the value is
// complete; false when a container is open and its first value (after its
// name, in an object) comes next.
template <class sink>
bool scan_value_start(cursor& c, sink& out, std::string& closers) {
  skip_space(c);
  const int ch = peek(c);
  if (ch != '[' && ch != '{') {
    scan_scalar(c, out);
    return true;
  }
  if (closers.size() == max_depth) fail(c, "nesting deeper than " + std::to_string(max_depth));
  ++c.pos;
  out.open(ch == '{');
  closers += ch == '{' ? '}' : ']';
  skip_space(c);
  if (!consume(c, closers.back())) {
    if (ch == '{') scan_name(c, out);
    return false;
  }
  out.close();
  closers.pop_back();
  return true;
}

// After a complete value: each container that ends here is closed. Returns
// false at the end of the document; true when a comma was taken and the next
// value (after its name, in an object) comes next.
template <class sink>
bool scan_after_value(cursor& c, sink& out, std::string& closers) {
  for (;;) {
    skip_space(c);
    if (closers.empty()) {
      if (peek(c) >= 0) fail(c, "unexpected text after the document");
      return false;
    }
    if (consume(c, ',')) {
      if (closers.back() == '}') scan_name(c, out);
      return true;
    }
    expect(c, closers.back(),
           closers.back() == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
    out.close();
    closers.pop_back();
  }
}

// Checks the whole text and hands each value, name, opening and closing to
// `out` in text order. Open arrays and objects are kept in `closers` (the
// byte that ends each), so the depth costs no stack.
template <class sink>
void scan_document(std::string_view text, sink& out) {
  cursor c{text};
  if (text.starts_with("\xEF\xBB\xBF")) fail(c, "byte order mark");
  if (text.size() >= end_mask) fail(c, "a text of 1 GiB or more");
  std::string closers;
  for (;;)
    if (scan_value_start(c, out, closers) && !scan_after_value(c, out, closers)) return;
}

std::uint32_t word_of(const json_value& v) { return v.document->tape[v.at]; }

// The index of the word after the value at `at`, and after all it holds.
std::size_t after(const json_document& document, std::size_t at) {
  const std::uint32_t word = document.tape[at];
  return (word & container_bit) != 0 ? word & end_mask : at + 1;
}

// A number's text as written.
std::string_view number_text(const json_value& v) {
  cursor c{v.document->text, word_of(v)};
  skip_number(c);
  return c.text.substr(word_of(v), c.pos - word_of(v));
}

// Whether the string at `offset` has the value `name`; a string without
// escapes is compared where it stands.
bool string_equals(const json_document& document, std::size_t offset, std::string_view name) {
  const std::size_t stop = document.text.find_first_of("\"\\", offset + 1);
  if (document.text[stop] == '"')
    return std::string_view(document.text).substr(offset + 1, stop - offset - 1) == name;
  cursor c{document.text, offset};
  std::string value;
  read_string(c, &value);
  return value == name;
}

}  // namespace

json_document parse_json(std::string text) {
  word_count count;
  scan_document(text, count);
  json_document document{std::move(text), {}};
  document.tape.reserve(count.words);
  tape_writer writer{document.tape, {}};
  scan_document(document.text, writer);
  return document;
}

json_value root_of(const json_document& document) { return {&document, 0}; }

json_item_iterator& json_item_iterator::operator++() {
  at = after(*document, at);
  return *this;
}

json_member_iterator& json_member_iterator::operator++() {
  at = after(*document, at + 1);
  return *this;
}

json_kind json_kind_of(const json_value& v) {
  const std::uint32_t word = word_of(v);
  if ((word & container_bit) != 0)
    return (word & object_bit) != 0 ? json_kind::object : json_kind::array;
  switch (v.document->text[word]) {
    case 'n':
      return json_kind::null;
    case 't':
    case 'f':
      return json_kind::boolean;
    case '"':
      return json_kind::string;
    default:
      return json_kind::number;
  }
}

bool boolean_of(const json_value& v) {
  return json_kind_of(v) == json_kind::boolean && v.document->text[word_of(v)] == 't';
}

std::string json_text_of(const json_value& v) {
  const json_kind kind = json_kind_of(v);
  if (kind == json_kind::number) return std::string(number_text(v));
  std::string value;
  if (kind != json_kind::string) return value;
  cursor c{v.document->text, word_of(v)};
  read_string(c, &value);
  return value;
}

json_range<json_item_iterator> items_of(const json_value& array) {
  const json_item_iterator end{array.document, after(*array.document, array.at)};
  if (json_kind_of(array) != json_kind::array) return {end, end};
  return {{array.document, array.at + 1}, end};
}

json_range<json_member_iterator> members_of(const json_value& object) {
  const json_member_iterator end{object.document, after(*object.document, object.at)};
  if (json_kind_of(object) != json_kind::object) return {end, end};
  return {{object.document, object.at + 1}, end};
}

std::optional<json_value> find_member(const json_value& object, std::string_view name) {
  std::optional<json_value> last;
  for (const json_member& member : members_of(object))
    if (string_equals(*object.document, word_of(member.name), name)) last = member.value;
  return last;
}

std::optional<std::string> text_form(const json_value& v) {
  const json_kind kind = json_kind_of(v);
  if (kind == json_kind::string) return json_text_of(v);
  if (kind != json_kind::number) return std::nullopt;
  const std::string_view number = number_text(v);
  const bool negative = number.starts_with('-');
  const std::string_view digits = number.substr(negative ? 1 : 0);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), text::is_digit))
    return std::nullopt;
  // Leading zeros never come from valid JSON; dropping them keeps "-0" from
  // reading as a negative number.
  const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
  const std::string_view kept = digits.substr(first);
  // Built by appending: prepending the sign ("-" + std::string) makes GCC 12
  // warn about an overlapping copy inside libstdc++ (-Wrestrict), a false alarm.
  std::string form;
  if (negative && kept != "0") form += '-';
  form += kept;
  return form;
}

}  // namespace site
