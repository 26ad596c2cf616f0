#include "site/json.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace {

// Each open array or object costs a few stack frames; the limit keeps a
// hostile document from overflowing the stack, even a 1 MB Windows one.
constexpr int max_depth = 1000;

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

bool is_digit(int ch) { return ch >= '0' && ch <= '9'; }

void scan_digits(cursor& c) {
  if (!is_digit(peek(c))) fail(c, "expected a digit");
  while (is_digit(peek(c))) ++c.pos;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
void scan_number(cursor& c) {
  if (peek(c) != '-' && !is_digit(peek(c))) fail(c, "expected a value");
  consume(c, '-');
  if (!consume(c, '0')) scan_digits(c);
  if (consume(c, '.')) scan_digits(c);
  if (consume(c, 'e') || consume(c, 'E')) {
    if (!consume(c, '+')) consume(c, '-');
    scan_digits(c);
  }
}

json_value number_value(cursor& c) {
  const std::size_t start = c.pos;
  if (!consume_word(c, "NaN") && !consume_word(c, "Infinity") && !consume_word(c, "-Infinity"))
    scan_number(c);
  json_value v;
  v.type = json_value::kind::number;
  v.text = c.text.substr(start, c.pos - start);
  return v;
}

// The value of four hex digits at `pos`, or -1 when they are not there.
int hex4_at(std::string_view text, std::size_t pos) {
  if (text.size() < 4 || pos > text.size() - 4) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const char ch = text[i];
    int digit = -1;
    if (ch >= '0' && ch <= '9') digit = ch - '0';
    if (ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void append_utf8(std::string& out, int code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// After "\u": a high surrogate takes a following "\uDC00".."\uDFFF" with it;
// a surrogate without its partner becomes U+FFFD, and whatever follows it is
// read as usual ("\uD800\u0041" gives U+FFFD then "A").
void append_unicode_escape(cursor& c, std::string& out) {
  const int first = hex4_at(c.text, c.pos);
  if (first < 0) fail(c, "expected four hex digits after \\u");
  c.pos += 4;
  if (first < 0xD800 || first > 0xDFFF) return append_utf8(out, first);
  const int second = c.text.substr(c.pos).starts_with("\\u") ? hex4_at(c.text, c.pos + 2) : -1;
  if (first > 0xDBFF || second < 0xDC00 || second > 0xDFFF) return append_utf8(out, 0xFFFD);
  c.pos += 6;
  append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
}

void append_escape(cursor& c, std::string& out) {
  const int ch = peek(c);
  const std::string_view from = "\"\\/bfnrt";
  const std::string_view to = "\"\\/\b\f\n\r\t";
  const std::size_t found = ch < 0 ? from.npos : from.find(static_cast<char>(ch));
  if (found == from.npos && ch != 'u') fail(c, "invalid escape");
  ++c.pos;
  if (ch == 'u') return append_unicode_escape(c, out);
  out += to[found];
}

// At the opening quote; copies runs of plain bytes in one go.
std::string string_value(cursor& c) {
  ++c.pos;
  std::string out;
  for (;;) {
    const std::size_t run = c.pos;
    while (peek(c) >= 0x20 && peek(c) != '"' && peek(c) != '\\') ++c.pos;
    out.append(c.text, run, c.pos - run);
    if (peek(c) < 0) fail(c, "unterminated string");
    if (consume(c, '"')) return out;
    if (!consume(c, '\\')) fail(c, "control character in string");
    append_escape(c, out);
  }
}

json_value value_at(cursor& c, int depth);

void check_depth(const cursor& c, int depth) {
  if (depth > max_depth) fail(c, "nesting deeper than " + std::to_string(max_depth));
}

json_value array_value(cursor& c, int depth) {
  check_depth(c, depth);
  ++c.pos;
  json_value v;
  v.type = json_value::kind::array;
  skip_space(c);
  if (consume(c, ']')) return v;
  do {
    v.items.push_back(value_at(c, depth));
    skip_space(c);
  } while (consume(c, ','));
  expect(c, ']', "expected ',' or ']'");
  return v;
}

json_value object_value(cursor& c, int depth) {
  check_depth(c, depth);
  ++c.pos;
  json_value v;
  v.type = json_value::kind::object;
  skip_space(c);
  if (consume(c, '}')) return v;
  do {
    skip_space(c);
    if (peek(c) != '"') fail(c, "expected a member name");
    std::string name = string_value(c);
    skip_space(c);
    expect(c, ':', "expected ':'");
    v.members.emplace_back(std::move(name), value_at(c, depth));
    skip_space(c);
  } while (consume(c, ','));
  expect(c, '}', "expected ',' or '}'");
  return v;
}

json_value word_value(json_value::kind type, bool boolean) {
  json_value v;
  v.type = type;
  v.boolean = boolean;
  return v;
}

json_value value_at(cursor& c, int depth) {
  skip_space(c);
  switch (peek(c)) {
    case '[':
      return array_value(c, depth + 1);
    case '{':
      return object_value(c, depth + 1);
    case '"': {
      json_value v;
      v.type = json_value::kind::string;
      v.text = string_value(c);
      return v;
    }
  }
  if (consume_word(c, "null")) return word_value(json_value::kind::null, false);
  if (consume_word(c, "true")) return word_value(json_value::kind::boolean, true);
  if (consume_word(c, "false")) return word_value(json_value::kind::boolean, false);
  return number_value(c);
}

}  // namespace

json_value parse_json(std::string_view text) {
  cursor c{text};
  if (text.starts_with("\xEF\xBB\xBF")) fail(c, "byte order mark");
  json_value document = value_at(c, 0);
  skip_space(c);
  if (peek(c) >= 0) fail(c, "unexpected text after the document");
  return document;
}

const json_value* find_member(const json_value& object, std::string_view name) {
  if (object.type != json_value::kind::object) return nullptr;
  const auto& members = object.members;
  const auto last = std::find_if(members.rbegin(), members.rend(),
                                 [&](const auto& m) { return m.first == name; });
  return last == members.rend() ? nullptr : &last->second;
}

std::optional<std::string> text_form(const json_value& v) {
  if (v.type == json_value::kind::string) return v.text;
  if (v.type != json_value::kind::number) return std::nullopt;
  const bool negative = v.text.starts_with('-');
  const std::string_view digits = std::string_view(v.text).substr(negative ? 1 : 0);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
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
