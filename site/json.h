#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One JSON value. Numbers keep the text they were written with, so integers
// of any length lose no digits; NaN, Infinity and -Infinity are numbers too.
struct json_value {
  enum class kind { null, boolean, number, string, array, object };
  kind type = kind::null;
  bool boolean = false;
  std::string text;               // number as written, or string value (UTF-8)
  std::vector<json_value> items;  // array elements
  std::vector<std::pair<std::string, json_value>> members;  // object members in order

  // Defaulted below, once the struct is complete: an implicit constructor
  // makes clang with libstdc++ instantiate the pair before json_value is
  // complete and fail. Never throws.
  json_value();
};

inline json_value::json_value() = default;

// The value of a whole JSON text (RFC 8259 plus the bare words NaN, Infinity
// and -Infinity as numbers); a lone surrogate escape becomes U+FFFD.
// Throws std::runtime_error naming the fault and its byte offset, e.g.
// "invalid JSON at offset 5: expected ':'"; also for a leading byte order
// mark, empty text, text after the document or nesting deeper than 1000.
json_value parse_json(std::string_view text);

// The last member of `object` called `name`, or nullptr when there is none or
// `object` is not an object. Never throws.
const json_value* find_member(const json_value& object, std::string_view name);

// A string's value, or an integer's decimal digits ("-42" stays "-42", "-0"
// gives "0"); std::nullopt for numbers with a fraction or exponent, NaN,
// Infinity, booleans, null, arrays and objects. Throws only std::bad_alloc.
std::optional<std::string> text_form(const json_value& v);
