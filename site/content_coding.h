#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Undoes the gzip and deflate content codings of a response body while it
// arrives, so that the coded body is never held whole beside the decoded one.

struct coding_stage;
struct coding_stage_deleter {
  void operator()(coding_stage* stage) const;
};

struct content_decoder {
  // Applied in order: the coding listed last in Content-Encoding comes first.
  std::vector<std::unique_ptr<coding_stage, coding_stage_deleter>> stages;
  // The most bytes `out` may hold. Each stage hands the next its output in
  // small pieces, so a tiny body coded twice cannot expand without bound in
  // between: decoding stops as soon as `out` passes this. The coded body is
  // held to it too: endless empty gzip members or zero padding decode to
  // nothing and would otherwise never end a body that has no length.
  std::size_t max_size = SIZE_MAX;
  std::size_t coded_size = 0;  // bytes of the coded body fed so far
};

// The most codings one body may list, as libcurl allows.
constexpr int max_codings = 5;

// The decoder for a Content-Encoding value. Codings other than gzip and
// deflate (and identity) leave the whole body as it came: no stages.
// Throws std::runtime_error when more than max_codings are listed.
content_decoder decoder_for(std::string_view content_encoding);

// Appends the decoded form of the next piece of the body to `out`. However
// many stages there are, the stack holds the same: output passes from stage
// to stage in a loop, through a buffer on the heap per stage. A gzip
// body may hold several members, each undone in turn; zero bytes after the
// last stream are padding and skipped.
// Throws std::runtime_error when the coded data is corrupt (other bytes after
// the last stream included) or `out` or the coded body would pass max_size
// ("body larger than N bytes").
void decode_piece(content_decoder& decoder, std::string_view piece, std::string& out);

// Appends what the decoder still holds once the body is complete.
// Throws std::runtime_error when a compressed stream ended early.
void decode_finish(content_decoder& decoder, std::string& out);
