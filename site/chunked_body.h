#pragma once

#include <memory>

#include "site/content_coding.h"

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
//
// The stage's output is a view of its input (no copy). Bytes after the body's
// end belong to no response and are passed over.
// Its step throws std::runtime_error "malformed response: ..." at the first
// byte the grammar does not allow there; check_complete throws when the input
// ended before the body's last chunk and trailer section did.
std::unique_ptr<coding_stage> chunked_body_stage();

}  // namespace site
