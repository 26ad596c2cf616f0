#include "site/content_coding.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "site/chunked_body.h"
#include "site/http_text.h"

namespace site {

namespace {

enum class coding_kind { gzip, deflate };

// gzip or deflate, undone by zlib.
struct zlib_stage final : coding_stage {
  static constexpr uInt buffer_size = 16384;
  coding_kind kind;
  z_stream z{};
  // What the last step made, on the heap: the stack stays the same however many stages there are.
  std::unique_ptr<Bytef[]> buffer = std::make_unique<Bytef[]>(buffer_size);
  bool started = false;
  bool stream_ended = false;   // the last stream (gzip: member) is complete, none has begun since
  bool buffer_filled = false;  // the last step left no room: zlib may hold more output
  bool input_ended = false;
  std::string held;  // deflate: the first bytes, until they tell zlib from raw data

  explicit zlib_stage(coding_kind k) : kind(k) {}
  ~zlib_stage() override {
    if (started) inflateEnd(&z);
  }
  std::string_view step(std::string_view& in) override;
  bool has_more() const override {
    return (started && !stream_ended && buffer_filled) ||
           (input_ended && !started && !held.empty());
  }
  void end_input() override { input_ended = true; }
  void check_complete() const override {
    if (started && !stream_ended) throw std::runtime_error("compressed body ends early");
  }
};

// A zlib stream starts with a header whose two bytes, read big-endian, are a
// multiple of 31 and name the deflate method; anything else is raw deflate.
bool looks_like_zlib(std::string_view head) {
  const auto b0 = static_cast<unsigned char>(head[0]);
  const auto b1 = static_cast<unsigned char>(head[1]);
  return (b0 & 0x0F) == 8 && (b0 * 256 + b1) % 31 == 0;
}

// Sets zlib up for the stage once its first bytes are known: a deflate body
// may come with or without the zlib wrapper, which its first two bytes tell.
void begin_inflating(zlib_stage& stage, std::string_view head) {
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
std::string_view after_stream_end(zlib_stage& stage, std::string_view in) {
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

// Sets zlib up once the stage knows its first bytes. A deflate stage holds a
// lone first byte until a second one comes, or the input ends; returns false
// while it holds. From then on the held bytes go first, from the stage's own copy.
bool start_when_known(zlib_stage& stage, std::string_view& in) {
  if (stage.started) return true;
  if (stage.kind == coding_kind::deflate && stage.held.size() + in.size() < 2 &&
      !stage.input_ended) {
    stage.held.append(in);
    in = {};
    return false;
  }
  if (!stage.held.empty()) {
    stage.held.append(in);
    in = stage.held;
  }
  begin_inflating(stage, in);
  return true;
}

// One call of zlib over `in` (which it shortens) into the stage's buffer.
std::string_view inflate_into_buffer(zlib_stage& stage, std::string_view& in) {
  z_stream& z = stage.z;
  const std::size_t offered = std::min<std::size_t>(in.size(), UINT_MAX);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(offered);
  z.next_out = stage.buffer.get();
  z.avail_out = zlib_stage::buffer_size;
  const int result = inflate(&z, Z_NO_FLUSH);
  in.remove_prefix(offered - z.avail_in);
  stage.buffer_filled = z.avail_out == 0;
  const std::string_view made(reinterpret_cast<char*>(stage.buffer.get()),
                              zlib_stage::buffer_size - z.avail_out);
  if (result == Z_STREAM_END) {
    stage.stream_ended = true;
  } else if (result != Z_OK && result != Z_BUF_ERROR) {
    throw std::runtime_error(std::string("corrupt compressed body: ") +
                             (z.msg ? z.msg : "zlib error"));
  } else if (offered > 0 && offered == z.avail_in && made.empty()) {
    // Input and room were both offered: zlib always moves on then, so this
    // never happens; if it did, the stage loop would not end.
    throw std::runtime_error("corrupt compressed body: zlib took nothing");
  }
  return made;
}

// Takes what it can of `in` (which it shortens) through the stage and returns
// what that made: a view of the stage's buffer, good until its next step.
// The buffer is small, so that a highly compressed piece reaches the next
// stage (and the size check) a little at a time.
std::string_view inflate_some(zlib_stage& stage, std::string_view& in) {
  if (stage.stream_ended) {
    in = after_stream_end(stage, in);
    if (in.empty()) return {};
  }
  if (!start_when_known(stage, in)) return {};
  return inflate_into_buffer(stage, in);
}

std::string_view zlib_stage::step(std::string_view& in) { return inflate_some(*this, in); }

void append_bounded(const content_decoder& decoder, std::string_view piece, std::string& out) {
  if (piece.size() > decoder.max_size - std::min(out.size(), decoder.max_size))
    throw std::runtime_error("body larger than " + std::to_string(decoder.max_size) + " bytes");
  out.append(piece);
}

using stage_list = std::vector<std::unique_ptr<coding_stage>>;

// Runs `in` through the stages from `first` on, appending the result to
// `out`. The last stage with input left or output held back always takes the
// next step, so a stage's buffer is drained by the stages after it before it
// is refilled, and nothing a stage holds back is left behind.
void run_stages(const content_decoder& decoder, stage_list& stages, std::size_t first,
                std::string_view in, std::string& out) {
  const std::size_t count = stages.size();
  if (first == count) return append_bounded(decoder, in, out);
  std::vector<std::string_view> input(count);  // what each stage has still to take
  input[first] = in;
  std::size_t at = first;
  for (;;) {
    while (input[at].empty() && !stages[at]->has_more()) {
      if (at == first) return;
      --at;
    }
    const std::string_view made = stages[at]->step(input[at]);
    if (made.empty()) continue;
    if (at + 1 == count) {
      append_bounded(decoder, made, out);
    } else {
      input[at + 1] = made;
      ++at;
    }
  }
}

std::unique_ptr<coding_stage> gzip_stage() {
  return std::make_unique<zlib_stage>(coding_kind::gzip);
}
std::unique_ptr<coding_stage> deflate_stage() {
  return std::make_unique<zlib_stage>(coding_kind::deflate);
}

// The codings decoder_for knows, in any letter case; identity makes no stage.
struct known_coding {
  std::string_view name;
  std::unique_ptr<coding_stage> (*make_stage)();
};
constexpr known_coding known_codings[] = {
    {"gzip", gzip_stage},
    {"x-gzip", gzip_stage},
    {"deflate", deflate_stage},
    {"identity", nullptr},
};

const known_coding* find_known(std::string_view name) {
  for (const known_coding& coding : known_codings)
    if (equal_ignoring_case(name, coding.name)) return &coding;
  return nullptr;
}

}  // namespace

content_decoder decoder_of(std::vector<std::unique_ptr<coding_stage>> stages) {
  content_decoder decoder;
  decoder.stages = std::move(stages);
  return decoder;
}

content_decoder decoder_for(std::string_view content_encoding, bool chunked) {
  std::vector<const known_coding*> listed;
  bool known = true;
  int codings = 0;
  while (!content_encoding.empty()) {
    const std::string_view name = take_list_item(content_encoding);
    if (name.empty()) continue;
    if (++codings > max_codings)
      throw std::runtime_error("more than " + std::to_string(max_codings) + " content codings");
    const known_coding* coding = find_known(name);
    if (coding == nullptr)
      known = false;
    else if (coding->make_stage != nullptr)
      listed.push_back(coding);
  }
  stage_list stages;
  if (chunked) stages.push_back(chunked_body_stage());
  if (known)
    for (auto it = listed.rbegin(); it != listed.rend(); ++it)
      stages.push_back((*it)->make_stage());
  return decoder_of(std::move(stages));
}

bool decodes_nothing(const content_decoder& decoder) { return decoder.stages.empty(); }

void decode_piece(content_decoder& decoder, std::string_view piece, std::string& out) {
  if (!decoder.stages.empty()) {
    if (piece.size() > decoder.max_size - std::min(decoder.coded_size, decoder.max_size))
      throw std::runtime_error("body larger than " + std::to_string(decoder.max_size) + " bytes");
    decoder.coded_size += piece.size();
  }
  run_stages(decoder, decoder.stages, 0, piece, out);
}

// Each stage in turn learns that its input is over and gives up what it held
// (one byte of deflate, say: too few to tell zlib from raw, but all there is),
// which the stages after it take before they are told the same.
void decode_finish(content_decoder& decoder, std::string& out) {
  for (std::size_t i = 0; i < decoder.stages.size(); ++i) {
    coding_stage& stage = *decoder.stages[i];
    stage.end_input();
    run_stages(decoder, decoder.stages, i, {}, out);
    stage.check_complete();
  }
}

}  // namespace site
