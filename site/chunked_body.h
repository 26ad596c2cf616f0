#pragma once

#include <string_view>

namespace site {

// Reads a body framed by chunked transfer coding (RFC 9112, 7.1) while it
// arrives, as the first stage of a body's decoder: chunk sizes and the line
// ends around them, chunk extensions and trailer fields in, the chunks' data
// out. libcurl finds where such a body ends, but reads its framing loosely
// ("1 0" is a chunk of one byte to libcurl, with " 0" taken for an
// extension); this reader takes only what the grammar allows, so a framing
// that could be read two ways fails the response instead of saving what one
// reading made of it.
//
// Allowed beyond the grammar, as neither can be read two ways: a line feed
// alone for a line end (RFC 9112 lets a recipient take it), and blanks after
// the size before the line end.
struct chunked_stage {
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
  at where = at::size;
  int digits = 0;               // of the size being read
  unsigned long long left = 0;  // the size read, then the data still to come of the chunk
  at after_line = at::size;     // where a line whose CR came goes on, once its LF has
  const char* lone_cr = "";     // the failure when that LF does not come

  // Reads the framing in `in` (which it shortens) up to the next chunk data,
  // and returns as much of that data as `in` holds: a view of `in`, never a
  // copy. Bytes after the body's end belong to no response and are passed over.
  // Throws std::runtime_error "malformed response: ..." at the first byte the
  // grammar does not allow there.
  std::string_view step(std::string_view& in);
  // Throws std::runtime_error when the input ended before the body's last
  // chunk and trailer section did.
  void check_complete() const;
};

}  // namespace site
