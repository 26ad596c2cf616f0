#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace site {

// Undoes the gzip and deflate content codings of a response body while it
// arrives, so that the coded body is never held whole beside the decoded one;
// and reads its chunked framing, when it has some, before them.

// The codings the program undoes, as the request's Accept-Encoding lists
// them. decoder_for knows each of these names (x-gzip and identity too).
constexpr char accepted_codings[] = "gzip, deflate";

// One coding undone. The decoder passes the body through its stages in turn,
// each stage's output becoming the next one's input.
struct coding_stage {
  virtual ~coding_stage() = default;
  // Takes what it can of `in` (which it shortens) and returns what that made:
  // a view good until the stage's next step. Throws std::runtime_error when
  // the coded data is corrupt.
  virtual std::string_view step(std::string_view& in) = 0;
  // Whether a step would give more without more input: output held back, as
  // a decoder whose output room ran out holds the rest.
  virtual bool has_more() const = 0;
  // No input follows: what the stage kept of its input must now come out,
  // through steps while has_more(). Never throws.
  virtual void end_input() = 0;
  // Throws std::runtime_error when the input ended before the coded stream did.
  virtual void check_complete() const = 0;
};

// The decoder of one body. Its stages are reached only through the functions
// below.
class content_decoder {
 public:
  // The most bytes `out` may hold. Each stage hands the next its output in
  // small pieces, so a tiny body coded twice cannot expand without bound in
  // between: decoding stops as soon as `out` passes this. The coded body is
  // held to it too: endless empty gzip members or zero padding decode to
  // nothing and would otherwise never end a body that has no length.
  std::size_t max_size = SIZE_MAX;

 private:
  // Applied in order: the coding listed last in Content-Encoding comes first.
  std::vector<std::unique_ptr<coding_stage>> stages;
  std::size_t coded_size = 0;  // bytes of the coded body fed so far

  friend content_decoder decoder_of(std::vector<std::unique_ptr<coding_stage>> stages);
  friend bool decodes_nothing(const content_decoder& decoder);
  friend void decode_piece(content_decoder& decoder, std::string_view piece, std::string& out);
  friend void decode_finish(content_decoder& decoder, std::string& out);
};

// The most codings one body may list, as libcurl allows.
constexpr int max_codings = 5;

// A decoder that applies `stages` in order. Never throws.
content_decoder decoder_of(std::vector<std::unique_ptr<coding_stage>> stages);

// The decoder for a Content-Encoding value. Codings other than gzip and
// deflate (and identity) leave the whole body as it came: no stages. A body
// whose framing is `chunked` is read by a chunked_body_stage first (its
// framing bytes count towards max_size with the rest of the coded body).
// Throws std::runtime_error when more than max_codings are listed.
content_decoder decoder_for(std::string_view content_encoding, bool chunked = false);

// Whether the decoder hands the body on as it came (no coding, identity, or
// one it does not know). Never throws.
bool decodes_nothing(const content_decoder& decoder);

// Appends the decoded form of the next piece of the body to `out`. However
// many stages there are, the stack holds the same: output passes from stage
// to stage in a loop, through a buffer on the heap per stage. A gzip
// body may hold several members, each undone in turn; zero bytes after the
// last stream are padding and skipped.
// Throws std::runtime_error when the coded data is corrupt (other bytes after
// the last stream included) or `out` or the coded body would pass max_size
// ("body larger than N bytes").
void decode_piece(content_decoder& decoder, std::string_view piece, std::string& out);

// Appends what the stages still hold once the body is complete.
// Throws std::runtime_error when a coded stream ended early.
void decode_finish(content_decoder& decoder, std::string& out);

}  // namespace site
