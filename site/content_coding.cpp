#include "site/content_coding.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "site/content_coding_internal.h"
#include "site/http_text.h"
#include "text/ascii.h"

namespace site {

namespace {

using format = zlib_stage::format;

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
  if (stage.kind == format::deflate) window = head.size() >= 2 && looks_like_zlib(head) ? 15 : -15;
  auto z = std::make_unique<z_stream>();
  if (inflateInit2(z.get(), window) != Z_OK) throw std::runtime_error("cannot start zlib");
  stage.z.reset(z.release());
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
  if (stage.kind == format::gzip && in[next] == '\x1f') {
    inflateReset(stage.z.get());
    stage.stream_ended = false;
    return in.substr(next);
  }
  throw std::runtime_error(
      stage.kind == format::gzip
          ? "corrupt compressed body: bytes after the last gzip member"
          : "corrupt compressed body: bytes after the end of the deflate stream");
}

// Sets zlib up once the stage knows its first bytes. A deflate stage holds a
// lone first byte until a second one comes, or the input ends; returns false
// while it holds. From then on the held bytes go first, from the stage's own copy.
bool start_when_known(zlib_stage& stage, std::string_view& in) {
  if (stage.z) return true;
  if (stage.kind == format::deflate && stage.held.size() + in.size() < 2 && !stage.input_ended) {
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
  z_stream& z = *stage.z;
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

void append_bounded(const body_decoder& decoder, std::string_view piece, std::string& out) {
  if (piece.size() > decoder.max_size - std::min(out.size(), decoder.max_size))
    throw std::runtime_error("body larger than " + std::to_string(decoder.max_size) + " bytes");
  out.append(piece);
}

// The codings decoder_for knows, in any letter case; identity is undone by
// no stage.
struct known_coding {
  std::string_view name;
  std::optional<format> undone_as;
};
constexpr known_coding known_codings[] = {
    {"gzip", format::gzip},
    {"x-gzip", format::gzip},
    {"deflate", format::deflate},
    {"identity", std::nullopt},
};

const known_coding* find_known(std::string_view name) {
  for (const known_coding& coding : known_codings)
    if (text::equal_ignoring_case(name, coding.name)) return &coding;
  return nullptr;
}

}  // namespace

// The buffer is small, so that a highly compressed piece reaches the next
// stage (and the size check) a little at a time.
std::string_view zlib_stage::step(std::string_view& in) {
  if (stream_ended) {
    in = after_stream_end(*this, in);
    if (in.empty()) return {};
  }
  if (!start_when_known(*this, in)) return {};
  return inflate_into_buffer(*this, in);
}

bool zlib_stage::has_more() const {
  return (z && !stream_ended && buffer_filled) || (input_ended && !z && !held.empty());
}

void zlib_stage::check_complete() const {
  if (z && !stream_ended) throw std::runtime_error("compressed body ends early");
}

body_decoder decoder_for(std::string_view content_encoding, bool chunked) {
  std::vector<format> listed;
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
    else if (coding->undone_as)
      listed.push_back(*coding->undone_as);
  }
  body_decoder decoder;
  if (chunked) decoder.framing.emplace();
  if (known)
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) decoder.codings.emplace_back(*it);
  return decoder;
}

bool decodes_nothing(const body_decoder& decoder) {
  return !decoder.framing && decoder.codings.empty();
}

// The framing's output is a view of its input, never held back: each piece of
// chunk data it finds goes through the codings before it reads on.
void decode_piece(body_decoder& decoder, std::string_view piece, std::string& out) {
  const auto take = [&](std::string_view made) { append_bounded(decoder, made, out); };
  if (decodes_nothing(decoder)) return take(piece);
  if (piece.size() > decoder.max_size - std::min(decoder.coded_size, decoder.max_size))
    throw std::runtime_error("body larger than " + std::to_string(decoder.max_size) + " bytes");
  decoder.coded_size += piece.size();
  if (!decoder.framing) return run_stages(decoder.codings, 0, piece, take);
  while (!piece.empty()) run_stages(decoder.codings, 0, decoder.framing->step(piece), take);
}

void decode_finish(body_decoder& decoder, std::string& out) {
  if (decoder.framing) decoder.framing->check_complete();
  finish_stages(decoder.codings,
                [&](std::string_view made) { append_bounded(decoder, made, out); });
}

}  // namespace site
