#pragma once

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

// gzip and deflate bodies for unit tests and fuzz targets, made by zlib.

// The settings as deflateInit2 takes them. window_bits carries the wrapper:
// 8 to 15 zlib, -8 to -15 raw deflate, 16 more than the window gzip.
struct compress_settings {
  int window_bits = 31;
  int level = Z_DEFAULT_COMPRESSION;
  int mem_level = 8;
  int strategy = Z_DEFAULT_STRATEGY;
};

// One compressed stream, fed piece by piece: `add` each piece (with a flush
// of zlib's if wanted), then `finish` for the whole stream.
// Throws std::runtime_error when zlib refuses the settings or a step.
struct deflater {
  z_stream z{};
  std::string out;

  explicit deflater(const compress_settings& s) {
    if (deflateInit2(&z, s.level, Z_DEFLATED, s.window_bits, s.mem_level, s.strategy) != Z_OK)
      throw std::runtime_error("zlib refuses the compression settings");
  }
  deflater(const deflater&) = delete;
  deflater& operator=(const deflater&) = delete;
  ~deflater() { deflateEnd(&z); }

  void add(std::string_view piece, int flush = Z_NO_FLUSH) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    int result = Z_OK;
    unsigned char buffer[16384];
    do {  // until zlib has room left over, and under Z_FINISH until the stream ends
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      result = deflate(&z, flush);
      if (result == Z_STREAM_ERROR) throw std::runtime_error("zlib cannot compress");
      out.append(reinterpret_cast<char*>(buffer), sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && result == Z_OK));
  }

  std::string finish() {
    add({}, Z_FINISH);
    return std::move(out);
  }
};

// `data` compressed in one go: compressed(d) is gzip, compressed(d, {.window_bits = -15}) raw
// deflate.
inline std::string compressed(std::string_view data, const compress_settings& s = {}) {
  deflater d(s);
  d.add(data);
  return d.finish();
}
