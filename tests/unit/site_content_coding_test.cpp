#include <gtest/gtest.h>

#include <stdexcept>

#include "site/content_coding.h"
#include "site/content_coding_internal.h"
#include "site/http_text.h"
#include "tests/support/compress.h"
#include "tests/unit/test_support.h"

namespace site {

namespace {

// Decodes `body` handed over in pieces of `piece_size` bytes.
std::string decoded(const std::string& encoding, const std::string& body, std::size_t piece_size) {
  body_decoder decoder = decoder_for(encoding);
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += piece_size)
    decode_piece(decoder, std::string_view(body).substr(i, piece_size), out);
  decode_finish(decoder, out);
  return out;
}

std::string sample() {
  std::string s;
  for (int i = 0; i < 5000; ++i) s += "skin " + std::to_string(i) + " 皮肤|";
  return s;
}

// The failure of decoding `body`, or "" when there is none.
std::string failure_of(const std::string& encoding, const std::string& body) {
  return what_thrown([&] { decoded(encoding, body, 100); });
}

}  // namespace

TEST(ContentCoding, UndoesEachCoding) {
  const std::string plain = sample();
  const std::string head = plain.substr(0, 2000);
  const std::string tail = plain.substr(2000);
  const std::string empty_member = compressed("");
  const std::string zeros(300000, '\0');
  struct row {
    const char* label;
    const char* encoding;
    std::string body;
    std::string want;
  };
  const row rows[] = {
      {"gzip", "gzip", compressed(plain), plain},
      {"x-gzip", "x-gzip", compressed(plain), plain},
      {"letter case", "GZip", compressed(plain), plain},
      {"zlib-wrapped deflate", "deflate", compressed(plain, {15}), plain},
      {"raw deflate", "DEFLATE", compressed(plain, {-15}), plain},
      {"identity listed too", "identity, gzip", compressed(plain), plain},
      {"stacked", "deflate, gzip", compressed(compressed(plain, {15})), plain},
      {"stacked the other way", "gzip, deflate", compressed(compressed(plain), {-15}), plain},
      {"repeated", "x-gzip, GZIP", compressed(compressed(plain)), plain},
      // Each stage's buffer fills many times over before the next one drains it.
      {"five codings", "gzip, deflate, gzip, deflate, gzip",
       compressed(compressed(compressed(compressed(compressed(zeros), {-15})), {15})), zeros},
      {"two members", "gzip", compressed(head) + compressed(tail), plain},
      {"three members", "gzip", compressed("a") + compressed("b") + compressed("c"), "abc"},
      {"an empty member first", "gzip", empty_member + compressed(plain), plain},
      {"an empty member between", "gzip", compressed(head) + empty_member + compressed(tail),
       plain},
      {"only an empty member", "gzip", empty_member, ""},
      {"two empty members", "gzip", empty_member + empty_member, ""},
      {"members inside a second coding", "gzip, gzip",
       compressed(compressed(head) + compressed(tail)), plain},
      {"members of a second coding", "gzip, gzip",
       compressed(compressed("ab")) + compressed(compressed("cd")), "abcd"},
      {"zero padding after the last member", "gzip", compressed(plain) + std::string(300, '\0'),
       plain},
      {"zero padding between members", "gzip",
       compressed(head) + std::string(3, '\0') + compressed(tail), plain},
      {"zero padding after deflate", "deflate", compressed(plain, {15}) + std::string(2, '\0'),
       plain},
      {"zero padding after raw deflate", "deflate", compressed(plain, {-15}) + std::string(1, '\0'),
       plain},
  };
  for (const row& r : rows) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      SCOPED_ROW(std::string(r.label) + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(decoded(r.encoding, r.body, piece), r.want);
    }
  }
}

TEST(ContentCoding, LeavesOtherCodingsAsTheyCame) {
  const std::string gz = compressed("abc");
  for (const char* encoding : {"", "identity", "x-unknown", "gzip, x-unknown"}) {
    SCOPED_ROW(encoding);
    EXPECT_EQ(decoded(encoding, gz, 5), gz);
  }
}

// What the request offers in Accept-Encoding is what the decoder undoes: a
// coding offered without a decoder would come back as it was sent.
TEST(ContentCoding, EveryAcceptedCodingHasADecoder) {
  std::string_view list = accepted_codings;
  int names = 0;
  while (!list.empty()) {
    const std::string name(take_list_item(list));
    SCOPED_ROW(name);
    ++names;
    EXPECT_FALSE(decodes_nothing(decoder_for(name)));
  }
  EXPECT_GE(names, 2);
}

namespace {

// A stage that holds output back, as a decoder does whose output room runs
// out: it takes all its input at once and gives it out three bytes a step,
// and keeps the last byte it was given until its input ends.
struct trickle_stage {
  std::string kept;
  std::string piece;
  bool input_ended = false;
  std::size_t last = 0;  // the bytes of `kept` that may go out
  std::string_view step(std::string_view& in) {
    kept.append(in);
    in = {};
    const std::size_t may_go =
        input_ended ? kept.size() : kept.size() - std::min<std::size_t>(kept.size(), 1);
    piece = kept.substr(0, std::min<std::size_t>(3, may_go));
    kept.erase(0, piece.size());
    return piece;
  }
  bool has_more() const { return kept.size() > (input_ended ? 0 : 1); }
  void end_input() { input_ended = true; }
  void check_complete() const {}
};

std::string through_trickles(int stages, const std::string& body, std::size_t piece_size) {
  std::vector<trickle_stage> list(stages);
  std::string out;
  const auto take = [&](std::string_view made) { out.append(made); };
  for (std::size_t i = 0; i < body.size(); i += piece_size)
    run_stages(list, 0, std::string_view(body).substr(i, piece_size), take);
  finish_stages(list, take);
  return out;
}

}  // namespace

// The stage loop steps a stage while it has more to give, not only while it
// has input, and at the end drains what each stage kept.
TEST(ContentCoding, NothingHeldBackIsLost) {
  const std::string body = "held back, and given out three bytes a step";
  for (const int stages : {1, 2, 5}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      SCOPED_ROW(std::to_string(stages) + " stages, pieces of " + std::to_string(piece));
      EXPECT_EQ(through_trickles(stages, body, piece), body);
    }
  }
}

TEST(ContentCoding, RejectsCorruptAndTruncatedStreams) {
  const std::string gz = compressed(sample());
  const std::string zlib = compressed(sample(), {15});
  struct row {
    const char* label;
    const char* encoding;
    std::string body;
    const char* failure;
  };
  const row rows[] = {
      {"gzip cut in half", "gzip", gz.substr(0, gz.size() / 2), "compressed body ends early"},
      {"not gzip at all", "gzip", "this is not gzip data",
       "corrupt compressed body: incorrect header check"},
      {"deflate cut short", "deflate", zlib.substr(0, 50), "compressed body ends early"},
      {"the second member cut short", "gzip", gz + gz.substr(0, 30), "compressed body ends early"},
      {"one byte of a second member", "gzip", gz + "\x1f", "compressed body ends early"},
      {"a second member with a bad magic", "gzip", gz + "\x1f\x8c" + gz.substr(2),
       "corrupt compressed body: incorrect header check"},
      {"text after the last member", "gzip", gz + "after the stream",
       "corrupt compressed body: bytes after the last gzip member"},
      {"text after zero padding", "gzip", gz + std::string(4, '\0') + "x",
       "corrupt compressed body: bytes after the last gzip member"},
      {"a second zlib stream", "deflate", zlib + zlib,
       "corrupt compressed body: bytes after the end of the deflate stream"},
      {"text after raw deflate", "deflate", compressed("abc", {-15}) + "x",
       "corrupt compressed body: bytes after the end of the deflate stream"},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.label);
    EXPECT_EQ(failure_of(r.encoding, r.body), r.failure);
  }
  EXPECT_EQ(decoded("gzip", "", 1), "");  // an empty body, as a redirect may send
}

// As many codings as libcurl takes, and no more: each is a stage of its own,
// and a server could list thousands.
TEST(ContentCoding, TakesAtMostFiveCodings) {
  std::string six = "gzip";
  for (int i = 1; i < 6; ++i) six += ", gzip";
  std::string hundreds = "gzip";
  for (int i = 1; i < 600; ++i) hundreds += ",gzip";
  const std::string four_times = compressed(compressed(compressed(compressed("abc"))));
  struct row {
    const char* label;
    std::string encoding;
    std::string body;
    const char* result;
  };
  const row rows[] = {
      {"five, identity among them", "gzip, gzip, identity, gzip, gzip", four_times, "abc"},
      {"five with empty list elements", ", gzip,, gzip, gzip, gzip, gzip,", compressed(four_times),
       "abc"},
      {"six", six, "", "more than 5 content codings"},
      {"six, identity among them", "identity, " + six.substr(6), "", "more than 5 content codings"},
      {"six with an unknown one", "x-unknown, " + six.substr(6) + ", gzip", "",
       "more than 5 content codings"},
      {"six hundred", hundreds, "", "more than 5 content codings"},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.label);
    std::string result;
    try {
      result = decoded(r.encoding, r.body, 5);
    } catch (const std::runtime_error& e) {
      result = e.what();
    }
    EXPECT_EQ(result, r.result);
  }
}

// The bound counts the whole body, not one member at a time, and holds the
// coded body too: members or padding that decode to nothing cannot go on forever.
TEST(ContentCoding, SizeBoundSpansMembers) {
  const std::string part(600, 'p');
  const std::string two_parts = compressed(part) + compressed(part);
  std::string empty_members;
  while (empty_members.size() < 5000) empty_members += compressed("");
  struct row {
    const char* label;
    std::string body;
    std::size_t max_size;
    const char* want;
  };
  const row rows[] = {
      {"two members at the bound", two_parts, 1200, "decoded"},
      {"two members one byte over", two_parts, 1199, "body larger than 1199 bytes"},
      {"the first member over", two_parts, 600, "body larger than 600 bytes"},
      {"empty members beyond the bound", empty_members, 1000, "body larger than 1000 bytes"},
      {"padding beyond the bound", compressed("x") + std::string(2000, '\0'), 1000,
       "body larger than 1000 bytes"},
      {"padding within the bound", compressed("x") + std::string(900, '\0'), 1000, "decoded"},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.label);
    body_decoder decoder = decoder_for("gzip");
    decoder.max_size = r.max_size;
    std::string out;
    std::string result = "decoded";
    try {
      for (std::size_t i = 0; i < r.body.size(); i += 100)
        decode_piece(decoder, std::string_view(r.body).substr(i, 100), out);
      decode_finish(decoder, out);
    } catch (const std::runtime_error& e) {
      result = e.what();
    }
    EXPECT_EQ(result, r.want);
    EXPECT_LE(out.size(), r.max_size);
  }
}

}  // namespace site
