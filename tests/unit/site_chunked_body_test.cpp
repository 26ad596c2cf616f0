/*
 * Runs chunked bodies through body_decoder and compares the decoded data or the failure text.
 * read_chunked does the work for the grammar table and the gzip test: it decodes the same bytes
 * under many splits and reports any split that changes the outcome. The limit test drives a
 * decoder directly, because it has to set max_size before the first piece.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "site/content_coding.h"
#include "tests/support/compress.h"
#include "tests/unit/test_support.h"

namespace site {

namespace {

// A chunked body read whole, then cut in two at every point, then one byte a
// piece: the outcome must not depend on where the pieces end. Returns the
// data, or "failed: <what>" (the same at every cut, or the test fails).
std::string read_chunked(const std::string& framed, const std::string& encoding = "") {
  // Hands over the first `cut` bytes as one piece and the rest in pieces of `piece` bytes. The
  // last piece may be shorter, as substr stops at the end of the text.
  auto decode = [&](std::size_t cut, std::size_t piece) {
    std::string out;
    const std::string failure = what_thrown([&] {
      // A decoder keeps its place in the framing between pieces, so each run needs a new one. With
      // an empty encoding only the chunk framing is undone.
      body_decoder decoder = decoder_for(encoding, true);
      const std::string_view bytes(framed);
      decode_piece(decoder, bytes.substr(0, cut), out);
      for (std::size_t at = cut; at < bytes.size(); at += piece)
        decode_piece(decoder, bytes.substr(at, piece), out);
      // Input that merely stops raises no error while pieces arrive; the finish call is what
      // reports "the chunked body ends early".
      decode_finish(decoder, out);
    });
    // Data decoded before a failure is dropped, so a body that fails halfway compares by its
    // message alone.
    return failure.empty() ? out : "failed: " + failure;
  };
  // A cut at the full size leaves the loop nothing to do, so this run sees the body as a single
  // piece and sets the outcome the others must match.
  const std::string whole = decode(framed.size(), 1);
  // Cut 0 hands over an empty piece first, which must change nothing. The remainder goes as one
  // piece, since framed.size() is at least as long as what is left.
  for (std::size_t cut = 0; cut < framed.size(); ++cut)
    EXPECT_EQ(decode(cut, framed.size()), whole) << "cut at " << cut;
  EXPECT_EQ(decode(0, 1), whole) << "a byte a piece";
  return whole;
}

}  // namespace

TEST(ChunkedBody, TakesWhatTheGrammarAllows) {
  struct row {
    const char* label;
    std::string framed;
    std::string want;
  };
  // Sizes are hexadecimal: "A" announces ten bytes and a final "b" eleven. Leading zeros count
  // towards the 16 digits, so seventeen digits fail even though their value is 3. In "0x1" the 0
  // is taken as the size and the x is then refused as something other than an extension. Data is
  // taken by count alone: the six bytes "\r\n0\r\n\r" contain what looks like a last chunk and
  // still come out as data.
  const row rows[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"several chunks", "3\r\nabc\r\n1\r\nd\r\n2\r\nef\r\n0\r\n\r\n", "abcdef"},
      {"no data", "0\r\n\r\n", ""},
      {"sizes in either case, leading zeros",
       "A\r\n0123456789\r\n00000000000000b\r\n0123456789a\r\n0\r\n\r\n", "01234567890123456789a"},
      {"sixteen digits", "0000000000000003\r\nabc\r\n0\r\n\r\n", "abc"},
      {"extensions", "3;a=b\r\nabc\r\n2 ; q=\"x y\";z\r\nde\r\n0;end\r\n\r\n", "abcde"},
      {"blanks after the size", "3 \t\r\nabc\r\n0  \r\n\r\n", "abc"},
      {"line feeds alone", "3\nabc\n0\n\n", "abc"},
      {"trailer fields", "3\r\nabc\r\n0\r\nContent-Type: text/plain\r\nX-Sum:\r\n\r\n", "abc"},
      {"data holding line ends and digits", "6\r\n\r\n0\r\n\r\r\n0\r\n\r\n", "\r\n0\r\n\r"},
      {"bytes after the end are no one's", "1\r\nx\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", "x"},
      // What libcurl reads otherwise, or that cannot be read one way only
      {"a second number after the size", "1 0\r\nx\r\n0\r\n\r\n",
       "failed: malformed response: a chunk size followed by more than an extension"},
      {"a letter after the size", "1x\r\nx\r\n0\r\n\r\n",
       "failed: malformed response: a chunk size followed by more than an extension"},
      {"a blank before the size", " 1\r\nx\r\n0\r\n\r\n",
       "failed: malformed response: a chunk size line without a size"},
      {"no size", "\r\nx\r\n0\r\n\r\n",
       "failed: malformed response: a chunk size line without a size"},
      {"a sign", "+1\r\nx\r\n0\r\n\r\n",
       "failed: malformed response: a chunk size line without a size"},
      {"0x before the size", "0x1\r\nx\r\n0\r\n\r\n",
       "failed: malformed response: a chunk size followed by more than an extension"},
      {"seventeen digits", "00000000000000003\r\nabc\r\n0\r\n\r\n",
       "failed: malformed response: a chunk size of more than 16 digits"},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n",
       "failed: malformed response: chunk data longer than its size"},
      {"CR alone after data", "3\r\nabc\rX\r\n0\r\n\r\n",
       "failed: malformed response: a CR without LF after chunk data"},
      {"CR alone in the size line", "3\rabc\r\n0\r\n\r\n",
       "failed: malformed response: a CR without LF in a chunk size line"},
      {"a control character in an extension", "3;a\x01\r\nabc\r\n0\r\n\r\n",
       "failed: malformed response: a control character in a chunk extension"},
      {"a trailer line without a colon", "0\r\nno colon\r\n\r\n",
       "failed: malformed response: a trailer field line that is not a field"},
      {"a folded trailer line", "0\r\nA: b\r\n c\r\n\r\n",
       "failed: malformed response: a trailer field line that is not a field"},
      {"a control character in a trailer", "0\r\nA: b\x7f\r\n\r\n",
       "failed: malformed response: a control character in a trailer field"},
      {"CR alone at the end", "0\r\n\rX",
       "failed: malformed response: a CR without LF at the chunked body's end"},
      {"cut in the data", "5\r\nhel", "failed: malformed response: the chunked body ends early"},
      {"cut before the last chunk", "5\r\nhello\r\n",
       "failed: malformed response: the chunked body ends early"},
      {"cut in the trailers", "0\r\nA: b\r\n",
       "failed: malformed response: the chunked body ends early"},
      {"nothing at all", "", "failed: malformed response: the chunked body ends early"},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.label);
    EXPECT_EQ(read_chunked(r.framed), r.want);
  }
}

TEST(ChunkedBody, FramesContentCodedBodies) {
  std::string plain;
  // read_chunked decodes the framed body about once per byte of its length, so a longer text makes
  // this test slower roughly with the square of the coded size.
  for (int i = 0; i < 3000; ++i) plain += "skin " + std::to_string(i) + "|";
  const std::string coded = compressed(plain);
  std::string framed;
  // Cutting the gzip stream every 777 bytes puts chunk borders at places that mean nothing to
  // gzip, so the decoder must carry its state across them. The last chunk holds whatever remains.
  for (std::size_t at = 0; at < coded.size(); at += 777) {
    const std::string chunk = coded.substr(at, 777);
    char size[20];
    // Chunk sizes are written in hexadecimal without a prefix: 777 goes out as "309".
    std::snprintf(size, sizeof size, "%zx", chunk.size());
    framed += std::string(size) + "\r\n" + chunk + "\r\n";
  }
  // The zero-size chunk and the empty line after it end the body; without them the decoder would
  // report an early end.
  framed += "0\r\n\r\n";
  EXPECT_EQ(read_chunked(framed, "gzip"), plain);
}

TEST(ChunkedBody, FramingCountsTowardsTheBodyLimit) {
  // Endless extensions would otherwise make an endless body of one byte.
  body_decoder decoder = decoder_for("", true);
  // The first piece brings 902 bytes and stays within 1000; the second makes 1102 and must throw.
  // The size line never ends, so no data byte has been decoded by then and only the framing can
  // have reached the limit.
  decoder.max_size = 1000;
  std::string out;
  decode_piece(decoder, "1;" + std::string(900, 'x'), out);
  EXPECT_EQ(what_thrown([&] { decode_piece(decoder, std::string(200, 'x'), out); }),
            "body larger than 1000 bytes");
}

}  // namespace site
