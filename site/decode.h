#pragma once

#include <optional>
#include <string>
#include <string_view>

// Bytes into UTF-8 text. Decoding never fails: every ill-formed sequence
// becomes one U+FFFD (under UTF-8, one per maximal ill-formed subpart).

// The encoding a Content-Type declares: its charset parameter; without one,
// "ISO-8859-1" for a media type containing "text"; otherwise none (detect it).
// `text/html; charset="GBK"` gives "GBK"; `application/json` gives none.
std::optional<std::string> declared_encoding(std::string_view content_type);

// The bytes decoded by what the Content-Type declares, else by detection.
std::string decode_declared(std::string_view content_type, std::string_view bytes);

// The bytes decoded by the encoding detected from them, whatever anything
// declares; a byte order mark at the start is dropped.
std::string decode_detected(std::string_view bytes);
