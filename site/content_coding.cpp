#include "site/content_coding.h"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "site/http_text.h"

enum class coding_kind { gzip, deflate };

struct coding_stage {
  coding_kind kind = coding_kind::gzip;
  z_stream z{};
  bool started = false;
  bool stream_ended = false;  // the last stream (gzip: member) is complete, none has begun since
  std::string held;  // deflate: the first bytes, until they tell zlib from raw data
};

void coding_stage_deleter::operator()(coding_stage* stage) const {
  if (stage->started) inflateEnd(&stage->z);
  delete stage;
}

namespace {

// A zlib stream starts with a header whose two bytes, read big-endian, are a
// multiple of 31 and name the deflate method; anything else is raw deflate.
bool looks_like_zlib(std::string_view head) {
  const auto b0 = static_cast<unsigned char>(head[0]);
  const auto b1 = static_cast<unsigned char>(head[1]);
  return (b0 & 0x0F) == 8 && (b0 * 256 + b1) % 31 == 0;
}

void start(coding_stage& stage, std::string_view head) {
  int window = 15 + 16;  // gzip wrapper
  if (stage.kind == coding_kind::deflate) window = head.size() >= 2 && looks_like_zlib(head) ? 15 : -15;
  if (inflateInit2(&stage.z, window) != Z_OK) throw std::runtime_error("cannot start zlib");
  stage.started = true;
}

// Where a stage's output goes: the next stage, or the body.
using sink = std::function<void(std::string_view)>;

// Inflates the stream in `in` up to its end; returns the input after the end
// (empty while the stream goes on).
std::string_view inflate_stream(coding_stage& stage, std::string_view in, const sink& emit) {
  z_stream& z = stage.z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  // Small, so that a highly compressed piece reaches the next stage (and the
  // size check) a little at a time.
  unsigned char buffer[16384];
  for (;;) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    const int result = inflate(&z, Z_NO_FLUSH);
    if (z.avail_out != sizeof buffer)
      emit(std::string_view(reinterpret_cast<char*>(buffer), sizeof buffer - z.avail_out));
    if (result == Z_STREAM_END) {
      stage.stream_ended = true;
      return in.substr(in.size() - z.avail_in);
    }
    if (result == Z_BUF_ERROR) return {};
    if (result != Z_OK)
      throw std::runtime_error(std::string("corrupt compressed body: ") + (z.msg ? z.msg : "zlib error"));
    if (z.avail_in == 0 && z.avail_out != 0) return {};
  }
}

// What may follow the end of a stream. A gzip body is a series of members
// (RFC 1952), so a 1F byte begins the next one. Zero bytes are padding that
// tools and servers append to fill a block, and are skipped. Any other byte
// is neither and makes the body corrupt: passing over it could drop a member
// whose header was damaged, and hand on a short body as if it were whole.
// Returns the input from a new member on.
std::string_view after_stream_end(coding_stage& stage, std::string_view in) {
  const std::size_t next = in.find_first_not_of('\0');
  if (next == std::string_view::npos) return {};
  if (stage.kind == coding_kind::gzip && in[next] == '\x1f') {
    inflateReset(&stage.z);
    stage.stream_ended = false;
    return in.substr(next);
  }
  throw std::runtime_error(stage.kind == coding_kind::gzip
                               ? "corrupt compressed body: bytes after the last gzip member"
                               : "corrupt compressed body: bytes after the end of the deflate stream");
}

void inflate_into(coding_stage& stage, std::string_view in, const sink& emit) {
  while (!in.empty()) {
    if (stage.stream_ended) in = after_stream_end(stage, in);
    if (!in.empty()) in = inflate_stream(stage, in, emit);
  }
}

void feed(coding_stage& stage, std::string_view in, const sink& emit) {
  if (in.empty()) return;
  if (stage.started) return inflate_into(stage, in, emit);
  if (stage.kind == coding_kind::deflate && stage.held.size() + in.size() < 2) {
    stage.held.append(in);
    return;
  }
  std::string head = std::move(stage.held);
  head.append(in);
  start(stage, head);
  inflate_into(stage, head, emit);
}

// Feeds `in` through the stages from `first` on, appending the result to `out`.
void feed_from(content_decoder& decoder, std::size_t first, std::string_view in, std::string& out) {
  if (first == decoder.stages.size()) {
    if (in.size() > decoder.max_size - std::min(out.size(), decoder.max_size))
      throw std::runtime_error("body larger than " + std::to_string(decoder.max_size) + " bytes");
    out.append(in);
    return;
  }
  feed(*decoder.stages[first], in,
       [&](std::string_view piece) { feed_from(decoder, first + 1, piece, out); });
}

}  // namespace

content_decoder decoder_for(std::string_view content_encoding) {
  std::vector<coding_kind> listed;
  while (!content_encoding.empty()) {
    const std::size_t comma = content_encoding.find(',');
    const std::string_view name = trim_blanks(content_encoding.substr(0, comma));
    content_encoding.remove_prefix(comma == std::string_view::npos ? content_encoding.size() : comma + 1);
    if (equal_ignoring_case(name, "gzip") || equal_ignoring_case(name, "x-gzip"))
      listed.push_back(coding_kind::gzip);
    else if (equal_ignoring_case(name, "deflate"))
      listed.push_back(coding_kind::deflate);
    else if (!name.empty() && !equal_ignoring_case(name, "identity"))
      return {};
  }
  content_decoder decoder;
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    decoder.stages.emplace_back(new coding_stage);
    decoder.stages.back()->kind = *it;
  }
  return decoder;
}

void decode_piece(content_decoder& decoder, std::string_view piece, std::string& out) {
  if (!decoder.stages.empty()) {
    if (piece.size() > decoder.max_size - std::min(decoder.coded_size, decoder.max_size))
      throw std::runtime_error("body larger than " + std::to_string(decoder.max_size) + " bytes");
    decoder.coded_size += piece.size();
  }
  feed_from(decoder, 0, piece, out);
}

void decode_finish(content_decoder& decoder, std::string& out) {
  for (std::size_t i = 0; i < decoder.stages.size(); ++i) {
    coding_stage& stage = *decoder.stages[i];
    if (!stage.started && !stage.held.empty()) {
      start(stage, stage.held);
      inflate_into(stage, stage.held,
                   [&](std::string_view piece) { feed_from(decoder, i + 1, piece, out); });
    }
    if (stage.started && !stage.stream_ended) throw std::runtime_error("compressed body ends early");
  }
}
