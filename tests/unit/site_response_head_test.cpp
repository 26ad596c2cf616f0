#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "site/response_head_internal.h"
#include "tests/unit/test_support.h"

namespace site {

// The head of a response read from its bytes, as libcurl hands them over line
// by line: no connection, so these run on every platform.

namespace {

// The fields of a head as one line, to compare rows at a glance, or the
// reason the head fails.
std::string reading_of(const std::string& bytes) {
  try {
    const response_head h = read_response_head(bytes);
    return std::to_string(h.status) + " type=" + h.content_type + " coding=" + h.content_encoding +
           " location=" + h.location + " length=" + h.content_length +
           (h.chunked ? " chunked" : "");
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

struct row {
  const char* name;
  std::string bytes;
  const char* reading;  // reading_of(bytes)
};

void check(const row& r) {
  SCOPED_ROW(r.name);
  EXPECT_EQ(reading_of(r.bytes), r.reading);
}

}  // namespace

TEST(ResponseHead, ReadsTheFinalSection) {
  const row rows[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 5120\r\n\r\n",
       "200 type=image/jpeg coding= location= length=5120"},
      {"bare LF line ends, no reason phrase", "HTTP/1.1 404\nContent-Type: text/html\n\n",
       "404 type=text/html coding= location= length="},
      {"names in any case, blanks around values",
       "HTTP/1.1 302 Found\r\nLOCATION:  /x y \t\r\n\r\n",
       "302 type= coding= location=/x y length="},
      {"no blank after the colon", "HTTP/1.1 200 OK\r\nContent-Encoding:gzip\r\n\r\n",
       "200 type= coding=gzip location= length="},
      {"codings of several fields joined in order",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Encoding: deflate, identity\r\n\r\n",
       "200 type= coding=gzip, deflate, identity location= length="},
      {"the last Content-Type counts",
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Type: c/d\r\n\r\n",
       "200 type=c/d coding= location= length="},
      {"lengths that agree as numbers",
       "HTTP/1.1 200 OK\r\nContent-Length: 010\r\nContent-Length: 10, 10\r\n\r\n",
       "200 type= coding= location= length=10"},
      {"chunked in any case; lengths beside it do not count",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nTransfer-Encoding: Chunked\r\n"
       "Content-Length: 9\r\n\r\n",
       "200 type= coding= location= length=4 chunked"},
      {"chunked with an empty list element",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: , chunked\r\n\r\n",
       "200 type= coding= location= length= chunked"},
      {"a field of other names and odd values passes",
       "HTTP/1.1 200 OK\r\nX-Odd: a:b:c\r\n: no name\r\nContent-Type: a/b\r\n\r\n",
       "200 type=a/b coding= location= length="},
      {"a section ends at a line starting with CR",
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\n\rX\r\n", "200 type=a/b coding= location= length="},
  };
  for (const row& r : rows) check(r);
}

// Interim responses come before the final one and say nothing of it;
// trailer fields come after the final head and change nothing either.
TEST(ResponseHead, InterimSectionsAndTrailersDoNotCount) {
  const row rows[] = {
      {"100 Continue with fields first",
       "HTTP/1.1 100 Continue\r\nContent-Type: wrong/type\r\nTransfer-Encoding: gzip\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n",
       "200 type= coding= location= length=2"},
      {"103 with a Location and a coding, then 102",
       "HTTP/1.1 103 Early Hints\r\nLocation: /x\r\nContent-Encoding: gzip\r\n\r\n"
       "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
       "200 type= coding= location= length="},
      {"fields after the final section",
       "HTTP/1.1 302 Found\r\nTransfer-Encoding: chunked\r\n\r\n"
       "Location: /x\r\nContent-Encoding: gzip\r\n folded\r\nno colon\r\n",
       "302 type= coding= location= length= chunked"},
  };
  for (const row& r : rows) check(r);
  // The same, line by line: lines after the end are passed over.
  head_reader reader;
  for (const char* line :
       {"HTTP/1.1 200 OK\r\n", "Content-Type: a/b\r\n", "\r\n", "Content-Type: c/d\r\n"})
    read_head_line(reader, line);
  EXPECT_TRUE(reader.complete);
  EXPECT_EQ(reader.head.content_type, "a/b");
}

// Lines that libcurl reads otherwise than a plain reading would, or does not
// act on where we would: each fails rather than being read our own way.
TEST(ResponseHead, FailsWhereLibcurlWouldReadOtherwise) {
  const row rows[] = {
      {"a blank before the colon", "HTTP/1.1 200 OK\r\nContent-Encoding : gzip\r\n\r\n",
       "malformed response: blank in a header field name"},
      {"a tab before the colon", "HTTP/1.1 200 OK\r\nContent-Length\t: 5\r\n\r\n",
       "malformed response: blank in a header field name"},
      {"folded Content-Encoding", "HTTP/1.1 200 OK\r\nContent-Encoding:\r\n gzip\r\n\r\n",
       "malformed response: folded header line"},
      {"folded Content-Type",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain;\r\n\tcharset=utf-8\r\n\r\n",
       "malformed response: folded header line"},
      {"folded Transfer-Encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n chunked\r\n\r\n",
       "malformed response: folded header line"},
      {"a line of blanks", "HTTP/1.1 200 OK\r\n   \r\nContent-Length: 5\r\n\r\n",
       "malformed response: folded header line"},
      {"a line without a colon", "HTTP/1.1 200 OK\r\ngarbage\r\n\r\n",
       "malformed response: header line without a colon"},
      {"no status line", "Content-Type: a/b\r\n\r\n", "malformed response: no status line"},
      {"a status of four digits", "HTTP/1.1 3020 Found\r\n\r\n",
       "malformed response: bad status line"},
      {"a status of two digits", "HTTP/1.1 20 OK\r\n\r\n", "malformed response: bad status line"},
      {"a status below 100", "HTTP/1.1 099 Odd\r\n\r\n", "malformed response: bad status line"},
      // The connection speaks HTTP/1.1: libcurl 7.88 would take these for
      // HTTP/2 or an unknown version, to which a closing is no end of a body
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\n\r\n",
       "malformed response: an HTTP version other than 1.0 or 1.1"},
      {"HTTP/2 as libcurl writes its heads", "HTTP/2 200 \r\ncontent-type: a/b\r\n\r\n",
       "malformed response: an HTTP version other than 1.0 or 1.1"},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n",
       "malformed response: an HTTP version other than 1.0 or 1.1"},
      {"an interim HTTP/3", "HTTP/3 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
       "malformed response: an HTTP version other than 1.0 or 1.1"},
      {"an unrequested 101",
       "HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       "malformed response: 101 Switching Protocols that was not asked for"},
      {"lengths that differ",
       "HTTP/1.1 200 OK\r\nContent-Length: 5120\r\nContent-Length: 2000\r\n\r\n",
       "malformed response: Content-Length fields that differ"},
      {"lengths that differ in a list", "HTTP/1.1 200 OK\r\nContent-Length: 4, 10\r\n\r\n",
       "malformed response: Content-Length fields that differ"},
      {"a length in hexadecimal", "HTTP/1.1 200 OK\r\nContent-Length: 0x1400\r\n\r\n",
       "malformed response: a Content-Length that is not a number"},
      {"a length with letters after it", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n",
       "malformed response: a Content-Length that is not a number"},
      {"a signed length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n",
       "malformed response: a Content-Length that is not a number"},
      {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
       "malformed response: a Content-Length that is not a number"},
      {"the head cut short", "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\n",
       "malformed response: the head ends early"},
  };
  for (const row& r : rows) check(r);
}

// chunked alone frames a body the program can read (libcurl finds its end);
// any other transfer coding's bytes would come as they are: every other list fails.
TEST(ResponseHead, TakesChunkedAloneAsTransferCoding) {
  const char* const codings[] = {
      "gzip",     "gzip, chunked", "deflate, chunked", "chunked, gzip", "chunked, chunked",
      "identity", "gobbledigook",  "identityx",        "chunked;x=1",   ""};
  for (const char* coding : codings) {
    const std::string listed = *coding == '\0' ? "(none)" : coding;
    check({coding,
           std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: ") + coding +
               "\r\nContent-Length: 5\r\n\r\n",
           ("unsupported transfer coding: " + listed).c_str()});
  }
  check({"in two fields",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
         "unsupported transfer coding: gzip, chunked"});
}

}  // namespace site
