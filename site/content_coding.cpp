#include "site/content_coding.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "site/http_text.h"

enum class coding_kind { gzip, deflate };

struct coding_stage {
  static constexpr uInt buffer_size = 16384;
  coding_kind kind = coding_kind::gzip;
  z_stream z{};
  // What the last step made, on the heap: the stack stays the same however many stages there are.
  std::unique_ptr<Bytef[]> buffer = std::make_unique<Bytef[]>(buffer_size);
  // Still to be taken: the piece, a view of the stage before's buffer, or `held`.
  std::string_view input;
  bool started = false;
  bool stream_ended = false;  // the last stream (gzip: member) is complete, none has begun since
  std::string held;           // deflate: the first bytes, until they tell zlib from raw data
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

// Sets zlib up for the stage once its first bytes are known: a deflate body
// may come with or without the zlib wrapper, which its first two bytes tell.
void begin_inflating(coding_stage& stage, std::string_view head) {
  int window = 15 + 16;  // gzip wrapper
  if (stage.kind == coding_kind::deflate)
    window = head.size() >= 2 && looks_like_zlib(head) ? 15 : -15;
  if (inflateInit2(&stage.z, window) != Z_OK) throw std::runtime_error("cannot start zlib");
  stage.started = true;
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
  throw std::runtime_error(
      stage.kind == coding_kind::gzip
          ? "corrupt compressed body: bytes after the last gzip member"
          : "corrupt compressed body: bytes after the end of the deflate stream");
}

// Takes what it can of `in` (which it shortens) through the stage and returns
// what that made: a view of the stage's buffer, good until its next step.
// The buffer is small, so that a highly compressed piece reaches the next
// stage (and the size check) a little at a time.
std::string_view inflate_some(coding_stage& stage, std::string_view& in) {
  if (stage.stream_ended) {
    in = after_stream_end(stage, in);
    if (in.empty()) return {};
  }
  if (!stage.started) {
    if (stage.kind == coding_kind::deflate && stage.held.size() + in.size() < 2) {
      stage.held.append(in);
      in = {};
      return {};
    }
    if (!stage.held.empty()) {
      // The held bytes go first: from here on the stage reads its own copy.
      stage.held.append(in);
      in = stage.held;
    }
    begin_inflating(stage, in);
  }
  z_stream& z = stage.z;
  const std::size_t offered = std::min<std::size_t>(in.size(), UINT_MAX);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(offered);
  z.next_out = stage.buffer.get();
  z.avail_out = coding_stage::buffer_size;
  const int result = inflate(&z, Z_NO_FLUSH);
  in.remove_prefix(offered - z.avail_in);
  const std::string_view made(reinterpret_cast<char*>(stage.buffer.get()),
                              coding_stage::buffer_size - z.avail_out);
  if (result == Z_STREAM_END) {
    stage.stream_ended = true;
  } else if (result != Z_OK && result != Z_BUF_ERROR) {
    throw std::runtime_error(std::string("corrupt compressed body: ") +
                             (z.msg ? z.msg : "zlib error"));
  } else if (offered == z.avail_in && made.empty()) {
    // Input and room were both offered: zlib always moves on then, so this
    // never happens; if it did, the loop below would not end.
    throw std::runtime_error("corrupt compressed body: zlib took nothing");
  }
  return made;
}

void append_bounded(const content_decoder& decoder, std::string_view piece, std::string& out) {
  if (piece.size() > decoder.max_size - std::min(out.size(), decoder.max_size))
    throw std::runtime_error("body larger than " + std::to_string(decoder.max_size) + " bytes");
  out.append(piece);
}

// Runs `in` through the stages from `first` on, appending the result to
// `out`. The last stage with input left always takes the next step, so a
// stage's buffer is drained by the stages after it before it is refilled.
void run_stages(content_decoder& decoder, std::size_t first, std::string_view in,
                std::string& out) {
  const std::size_t count = decoder.stages.size();
  if (first == count) return append_bounded(decoder, in, out);
  decoder.stages[first]->input = in;
  std::size_t at = first;
  for (;;) {
    while (decoder.stages[at]->input.empty()) {
      if (at == first) return;
      --at;
    }
    coding_stage& stage = *decoder.stages[at];
    const std::string_view made = inflate_some(stage, stage.input);
    if (made.empty()) continue;
    if (at + 1 == count) {
      append_bounded(decoder, made, out);
    } else {
      decoder.stages[at + 1]->input = made;
      ++at;
    }
  }
}

}  // namespace

content_decoder decoder_for(std::string_view content_encoding) {
  std::vector<coding_kind> listed;
  bool known = true;
  int codings = 0;
  while (!content_encoding.empty()) {
    const std::string_view name = take_list_item(content_encoding);
    if (name.empty()) continue;
    if (++codings > max_codings)
      throw std::runtime_error("more than " + std::to_string(max_codings) + " content codings");
    if (equal_ignoring_case(name, "gzip") || equal_ignoring_case(name, "x-gzip"))
      listed.push_back(coding_kind::gzip);
    else if (equal_ignoring_case(name, "deflate"))
      listed.push_back(coding_kind::deflate);
    else if (!equal_ignoring_case(name, "identity"))
      known = false;
  }
  content_decoder decoder;
  if (!known) return decoder;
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
  run_stages(decoder, 0, piece, out);
}

void decode_finish(content_decoder& decoder, std::string& out) {
  for (std::size_t i = 0; i < decoder.stages.size(); ++i) {
    coding_stage& stage = *decoder.stages[i];
    // One byte of deflate: too few to tell zlib from raw, but all there is.
    if (!stage.started && !stage.held.empty()) {
      begin_inflating(stage, stage.held);
      run_stages(decoder, i, stage.held, out);
    }
    if (stage.started && !stage.stream_ended)
      throw std::runtime_error("compressed body ends early");
  }
}
