#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "site/chunked_body.h"

namespace site {

// Undoes the codings of a response body while it arrives: its chunked
// framing (a transfer coding), when it has some, then its gzip and deflate
// content codings, so that the coded body is never held whole beside the
// decoded one.

// The codings the program undoes, as the request's Accept-Encoding lists
// them. decoder_for knows each of these names (x-gzip and identity too).
constexpr char accepted_codings[] = "gzip, deflate";

// The most codings one body may list, as libcurl allows.
constexpr int max_codings = 5;

// Ends and frees a z_stream that inflateInit2 set up.
struct end_inflating {
  void operator()(z_stream* z) const {
    inflateEnd(z);
    delete z;
  }
};

// One content coding undone by zlib: gzip (a series of members) or deflate
// (with the zlib wrapper or raw).
struct zlib_stage {
  enum class format { gzip, deflate };
  static constexpr uInt buffer_size = 16384;

  format kind;
  // Set up once the first bytes are known, as they tell deflate's wrapper. On
  // the heap, as zlib's state points back to it: the record may move, the
  // stream may not.
  std::unique_ptr<z_stream, end_inflating> z;
  // What the last step made.
  std::unique_ptr<Bytef[]> buffer = std::make_unique<Bytef[]>(buffer_size);
  bool stream_ended = false;   // the last stream (gzip: member) is complete, none has begun since
  bool buffer_filled = false;  // the last step left no room: zlib may hold more output
  bool input_ended = false;
  std::string held;  // deflate: the first bytes, until they tell zlib from raw data

  explicit zlib_stage(format f) : kind(f) {}
  // Takes what it can of `in` (which it shortens) and returns what that made:
  // a view good until the next step. Throws std::runtime_error when the
  // coded data is corrupt.
  std::string_view step(std::string_view& in);
  // Whether a step would give more without more input: output zlib held back
  // when the buffer ran out of room, or held first bytes once the input ended.
  bool has_more() const;
  // No input follows: held first bytes must now go through, by steps while
  // has_more(). Never throws.
  void end_input() { input_ended = true; }
  // Throws std::runtime_error when the input ended before the coded stream did.
  void check_complete() const;
};

// The decoder of one body. Only the functions below touch its stages.
struct body_decoder {
  // The most bytes `out` may hold. Each stage hands the next its output in
  // small pieces, so a tiny body coded twice cannot expand without bound in
  // between: decoding stops as soon as `out` passes this. The coded body is
  // held to it too: endless empty gzip members or zero padding decode to
  // nothing and would otherwise never end a body that has no length.
  std::size_t max_size = SIZE_MAX;

  // The chunked framing, when the body has one: undone first.
  std::optional<chunked_stage> framing;
  // Undone after the framing, in order: the coding listed last in
  // Content-Encoding comes first.
  std::vector<zlib_stage> codings;
  std::size_t coded_size = 0;  // bytes of the coded body fed so far, framing included
};

// The decoder for a Content-Encoding value. Codings other than gzip and
// deflate (and identity) leave the content as it came: no coding is undone.
// A body whose framing is `chunked` has it read first (its framing bytes count
// towards max_size with the rest of the coded body).
// Throws std::runtime_error when more than max_codings are listed.
body_decoder decoder_for(std::string_view content_encoding, bool chunked = false);

// Whether the decoder hands the body on as it came (no framing, and no coding,
// identity, or one it does not know). Never throws.
bool decodes_nothing(const body_decoder& decoder);

// Appends the decoded form of the next piece of the body to `out`. However
// many codings there are, the stack holds the same: output passes from stage
// to stage in a loop, through a buffer on the heap per stage. A gzip body may
// hold several members, each undone in turn; zero bytes after the last stream
// are padding and skipped.
// Throws std::runtime_error when the framing or coded data is corrupt (other
// bytes after the last stream included) or `out` or the coded body would pass
// max_size ("body larger than N bytes").
void decode_piece(body_decoder& decoder, std::string_view piece, std::string& out);

// Appends what the stages still hold once the body is complete.
// Throws std::runtime_error when the framing or a coded stream ended early.
void decode_finish(body_decoder& decoder, std::string& out);

}  // namespace site
