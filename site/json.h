#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace site {

enum class json_kind { null, boolean, number, string, array, object };

// A JSON document read whole: its text, and one word per value and per member
// name in the order they are written. A scalar's or a name's word is the
// offset of its first byte in `text` (strings are decoded when asked for,
// numbers are their text as written, so integers of any length lose no
// digits); an array's or an object's word marks its kind and holds the index
// of the first word after its last value. A value or a name takes two bytes of
// text or more with its comma or bracket, so the words cost at most twice the
// text (plus one word); reading them never recurses.
struct json_document {
  std::string text;
  std::vector<std::uint32_t> tape;
};

// One value of a document: the index of its word. Valid while the document
// lives and is not moved from; cheap to copy.
struct json_value {
  const json_document* document = nullptr;
  std::size_t at = 0;
};

// Steps through the values of an array in order, each contained array or
// object skipped whole. Never throws.
struct json_item_iterator {
  using difference_type = std::ptrdiff_t;
  using value_type = json_value;
  const json_document* document = nullptr;
  std::size_t at = 0;

  json_value operator*() const { return {document, at}; }
  json_item_iterator& operator++();
  json_item_iterator operator++(int) {
    json_item_iterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const json_item_iterator& other) const { return at == other.at; }
};

// One member of an object: its name (a string) and its value.
struct json_member {
  json_value name;
  json_value value;
};

// Steps through the members of an object in order. Never throws.
struct json_member_iterator {
  using difference_type = std::ptrdiff_t;
  using value_type = json_member;
  const json_document* document = nullptr;
  std::size_t at = 0;  // the word of the member's name

  json_member operator*() const { return {{document, at}, {document, at + 1}}; }
  json_member_iterator& operator++();
  json_member_iterator operator++(int) {
    json_member_iterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const json_member_iterator& other) const { return at == other.at; }
};

template <class iterator>
struct json_range {
  iterator first;
  iterator last;
  iterator begin() const { return first; }
  iterator end() const { return last; }
  bool empty() const { return first == last; }
};

// The whole JSON text (RFC 8259 plus the bare words NaN, Infinity and
// -Infinity as numbers) as a document that keeps the text; a lone surrogate
// escape becomes U+FFFD. Throws std::runtime_error naming the fault and its
// byte offset, e.g. "invalid JSON at offset 5: expected ':'"; also for a
// leading byte order mark, empty text, text after the document, nesting deeper
// than 1000 or a text of 1 GiB or more.
json_document parse_json(std::string text);

// The document's top-level value. Never throws.
json_value root_of(const json_document& document);

// Never throws.
json_kind json_kind_of(const json_value& v);

// A string's value (UTF-8, escapes resolved) or a number as written ("-1.50E+07",
// "NaN"); empty for the other kinds. Throws only std::bad_alloc.
std::string json_text_of(const json_value& v);

// The values of an array, or nothing for any other kind. Never throws.
json_range<json_item_iterator> items_of(const json_value& array);

// The members of an object in order, or nothing for any other kind. Never throws.
json_range<json_member_iterator> members_of(const json_value& object);

// The value of the last member of `object` called `name`, or std::nullopt
// when there is none or `object` is not an object. Throws only std::bad_alloc.
std::optional<json_value> find_member(const json_value& object, std::string_view name);

// A string's value, or an integer's decimal digits ("-42" stays "-42", "-0"
// gives "0"); std::nullopt for numbers with a fraction or exponent, NaN,
// Infinity, booleans, null, arrays and objects. Throws only std::bad_alloc.
std::optional<std::string> text_form(const json_value& v);

}  // namespace site
