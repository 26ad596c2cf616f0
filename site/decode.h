#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace site {

// Bytes into UTF-8 text. Decoding never fails: every ill-formed sequence
// becomes one U+FFFD (under UTF-8, one per maximal ill-formed subpart).

// The encoding a Content-Type declares: its charset parameter; without one,
// "ISO-8859-1" for a media type containing "text"; otherwise none (detect it).
// `text/html; charset="GBK"` gives "GBK"; `application/json` gives none.
std::optional<std::string> declared_encoding(std::string_view content_type);

// The bytes decoded by what the Content-Type declares, else by detection. A
// declared code page that has a table of the program's own (below) is
// decoded through that table, by the same name in any letter case.
std::string decode_declared(std::string_view content_type, std::string_view bytes);

// The bytes decoded by the encoding detected from them, whatever anything
// declares; a byte order mark at the start is dropped, and only that one: a
// U+FEFF after it stays in the text.
std::string decode_detected(std::string_view bytes);

// The bytes decoded in the charset uchardet named `detected`, as
// decode_detected decodes them (an unknown name, or none, means UTF-8).
std::string decode_as_detected(std::string_view detected, std::string_view bytes);

// The ICU converter that decodes the charset uchardet names `detected`:
// "UHC" gives "windows-949-2000", "GB2312" gives "GB18030", the
// X-ISO-10646-UCS-4 orders give "UTF-32" (their bytes put in its order
// first), a name ICU knows as it is comes back as it is. Empty for the
// single-byte code pages decoded by tables of the program's own, which ICU
// lacks ("VISCII", "ISO-8859-16") or maps some byte of otherwise than the
// code page does ("IBM852", "TIS-620", "WINDOWS-1252" ...).
std::string_view converter_for_detected(std::string_view detected);

}  // namespace site
