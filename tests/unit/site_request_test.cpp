#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "site/request.h"
#include "tests/support/compress.h"
#include "tests/unit/test_support.h"

namespace site {

// The bounds of one request (request_limits) against a server on 127.0.0.1
// that answers every connection with the same bytes. The limits are shortened
// so that each case ends in seconds; the program's own defaults only differ
// in the numbers.

namespace {

// What the server sends once it has read a request, and whether it then
// keeps the connection open without a word (until the server is destroyed).
struct scripted_reply {
  std::string bytes;
  bool stall = false;
};

int listening_socket(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port = ntohs(address.sin_port);
  return fd;
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// Answers connections one after another, on a thread of its own.
class local_server {
 public:
  explicit local_server(scripted_reply reply) : reply_(std::move(reply)) {
    listener_ = listening_socket(8, port_);
    if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~local_server() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  // Waits until `fd` is readable; false once the server is told to stop.
  bool wait_for(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) == 0;
  }

  void answer(int connection) const {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!wait_for(connection)) return;
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    for (std::size_t sent = 0; sent < reply_.bytes.size();) {
      const ssize_t n =
          ::send(connection, reply_.bytes.data() + sent, reply_.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client gave up first
      sent += static_cast<std::size_t>(n);
    }
    if (reply_.stall) {
      pollfd stop = {stop_[0], POLLIN, 0};
      ::poll(&stop, 1, -1);
    }
  }

  void serve() {
    while (wait_for(listener_)) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      answer(connection);
      ::close(connection);
    }
  }

  scripted_reply reply_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// gzip of `size` zero bytes, made piece by piece.
std::string gzip_of_zeros(std::size_t size) {
  deflater gzip({.level = 9, .mem_level = 9});
  const std::string zeros(1 << 20, '\0');
  for (std::size_t left = size; left > 0;) {
    const std::size_t piece = std::min(left, zeros.size());
    left -= piece;
    gzip.add(std::string_view(zeros).substr(0, piece));
  }
  return gzip.finish();
}

std::string gzip_of(const std::string& data) {
  return compressed(data, {.level = 9, .mem_level = 9});
}

std::string reply_with(const std::string& headers, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + headers + "\r\n" + body;
}

std::string sized_reply(const std::string& body, const std::string& extra_headers = "") {
  return reply_with("Content-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers,
                    body);
}

// The failure of one GET, or "" when there is none.
std::string failure_of(const std::string& url, const request_limits& limits) {
  return what_thrown([&] { fetch_response(url, limits); });
}

request_limits short_limits() {
  request_limits limits;
  limits.connect_seconds = 2;
  limits.stall_seconds = 2;
  limits.max_body = 1000;
  return limits;
}

class Get : public ::testing::Test {
 protected:
  // The requests go straight to 127.0.0.1 whatever proxy the environment names.
  static void SetUpTestSuite() {
    ::setenv("no_proxy", "*", 1);
    init_requests();
  }
};

}  // namespace

// GCC 12 warns that a row's reply "may be used uninitialized" in this table
// of aggregates built from temporaries; every member is initialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST_F(Get, LimitsEndTheTransfer) {
  struct row {
    const char* name;
    scripted_reply reply;
    request_limits limits;
    const char* failure;  // part of the report
    // or this instead, where libcurl 8 ends the transfer by its own check
    const char* failure_on_libcurl_8 = nullptr;
  };
  const char* too_large = curl_easy_strerror(CURLE_FILESIZE_EXCEEDED);
  request_limits default_size = short_limits();
  default_size.max_body = request_limits{}.max_body;
  request_limits one_mib = short_limits();
  one_mib.max_body = 1 << 20;
  const std::string chunk(600, 'c');
  const row rows[] = {
      {"no byte at all", {"", true}, short_limits(), "too slow"},
      {"body stops halfway",
       {reply_with("Content-Length: 1000\r\n", "abc"), true},
       short_limits(),
       "too slow"},
      {"headers stop halfway", {"HTTP/1.1 200 OK\r\nContent-Le", true}, short_limits(), "too slow"},
      // A length above the bound fails at once; without that check the case
      // would end by the stall bound instead.
      {"300 MiB announced",
       {reply_with("Content-Length: 314572800\r\n", "abc"), true},
       default_size,
       too_large},
      // libcurl 8 also holds a body without a length to its size bound.
      {"body beyond the bound without a length",
       {reply_with("Connection: close\r\n", std::string(5000, 'x'))},
       short_limits(),
       "body larger than 1000 bytes",
       too_large},
      {"chunked body beyond the bound",
       {reply_with("Transfer-Encoding: chunked\r\n",
                   "258\r\n" + chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n")},
       short_limits(),
       "body larger than 1000 bytes",
       too_large},
      {"gzip that decodes beyond the bound",
       {sized_reply(gzip_of_zeros(16 << 20), "Content-Encoding: gzip\r\n")},
       one_mib,
       "body larger than 1048576 bytes"},
      {"gzip in gzip that decodes beyond the bound",
       {sized_reply(gzip_of(gzip_of_zeros(64 << 20)), "Content-Encoding: gzip, gzip\r\n")},
       one_mib,
       "body larger than 1048576 bytes"},
      // libcurl 7 refuses the chain before any stage is made; libcurl 8 leaves
      // it to the program, which takes five codings at most.
      {"six codings",
       {sized_reply(gzip_of("x"), "Content-Encoding: gzip, gzip, gzip, gzip, gzip, gzip\r\n")},
       short_limits(),
       curl_easy_strerror(CURLE_BAD_CONTENT_ENCODING),
       "more than 5 content codings"},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.name);
    local_server server(r.reply);
    const std::string failure = failure_of(server.url(), r.limits);
    EXPECT_TRUE(failure.find(r.failure) != std::string::npos ||
                (r.failure_on_libcurl_8 != nullptr &&
                 failure.find(r.failure_on_libcurl_8) != std::string::npos))
        << failure;
    EXPECT_NE(failure.find(server.url()), std::string::npos) << failure;
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST_F(Get, BodiesAtTheBoundArrive) {
  const std::string body(1000, 'b');
  struct row {
    const char* name;
    std::string reply;
  };
  const row rows[] = {
      {"with a length", sized_reply(body)},
      {"without a length", reply_with("Connection: close\r\n", body)},
      {"gzip", sized_reply(gzip_of(body), "Content-Encoding: gzip\r\n")},
      {"gzip in gzip", sized_reply(gzip_of(gzip_of(body)), "Content-Encoding: gzip, gzip\r\n")},
      {"five codings", sized_reply(gzip_of(gzip_of(gzip_of(gzip_of(gzip_of(body))))),
                                   "Content-Encoding: gzip,gzip, gzip ,gzip,  gzip\r\n")},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.name);
    local_server server({r.reply});
    EXPECT_EQ(fetch_response(server.url(), short_limits()).body, body);
  }
}

// Header fields count only in the final response's header section: not in
// a 1xx interim response before it, not as trailers after a chunked body.
// A Location the client wrongly took up would lead back to this same server
// until the redirect bound fails the request.
TEST_F(Get, OnlyTheHeaderSectionCounts) {
  struct row {
    const char* name;
    std::string reply;
    const char* content_type;
    const char* body;
  };
  const row rows[] = {
      {"trailer Content-Type",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n"
       "3\r\nabc\r\n0\r\nContent-Type: text/plain\r\n\r\n",
       "application/json", "abc"},
      {"trailer Location on a 302",
       "HTTP/1.1 302 Found\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nmoved\r\n0\r\nLocation: "
       "/x\r\n\r\n",
       "", "moved"},
      {"trailer Content-Encoding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nContent-Encoding: "
       "gzip\r\n\r\n",
       "", "abc"},
      {"chunk extensions",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3;name=\"v\"\r\nabc\r\n1;x\r\nd\r\n0;last\r\n\r\n",
       "", "abcd"},
      {"100 Continue first",
       "HTTP/1.1 100 Continue\r\nContent-Type: wrong/type\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nok",
       "text/html", "ok"},
      {"103 Early Hints with a Location first",
       "HTTP/1.1 103 Early Hints\r\nLocation: /x\r\nLink: </a.css>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "", "ok"},
      {"two interim responses",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 2\r\n\r\nok",
       "a/b", "ok"},
  };
  request_limits limits = short_limits();
  limits.max_redirects = 2;
  for (const row& r : rows) {
    SCOPED_ROW(r.name);
    local_server server({r.reply});
    try {
      const site_response response = fetch_response(server.url(), limits);
      EXPECT_EQ(response.content_type, r.content_type);
      EXPECT_EQ(response.body, r.body);
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Several lengths that differ leave the body's end unknown; libcurl would
// take the last one and hand over a short body as if it were whole.
TEST_F(Get, ContentLengthFieldsAgreeOrFail) {
  const char* const fails = "malformed response: Content-Length fields that differ";
  // libcurl newer than 8.14 (8.23 here) refuses lengths that differ itself.
  const std::string refused = curl_easy_strerror(CURLE_WEIRD_SERVER_REPLY);
  struct row {
    const char* name;
    std::string head;
    const char* result;
  };
  const row rows[] = {
      {"one length", "Content-Length: 10\r\n", "0123456789"},
      {"the same length twice", "Content-Length: 10\r\nContent-Length: 010\r\n", "0123456789"},
      {"the same length in a list", "Content-Length: 10, 10\r\n", "0123456789"},
      {"a longer length last", "Content-Length: 4\r\nContent-Length: 10\r\n", fails},
      {"a shorter length last", "Content-Length: 10\r\nContent-Length: 4\r\n", fails},
      {"lengths that differ in a list", "Content-Length: 4, 10\r\n", fails},
  };
  for (const row& r : rows) {
    SCOPED_ROW(r.name);
    local_server server({reply_with(r.head + "Connection: close\r\n", "0123456789")});
    std::string result;
    try {
      result = fetch_response(server.url(), short_limits()).body;
    } catch (const std::runtime_error& e) {
      result = e.what();
    }
    EXPECT_TRUE(result.find(r.result) != std::string::npos ||
                (r.result == fails && result.find(refused) != std::string::npos))
        << result;
  }
  // Transfer-Encoding frames the body; the lengths beside it do not count
  // (where libcurl lets lengths that differ through at all).
  local_server chunked(
      {reply_with("Content-Length: 4\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n",
                  "3\r\nabc\r\n0\r\n\r\n")});
  try {
    EXPECT_EQ(fetch_response(chunked.url(), short_limits()).body, "abc");
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(refused), std::string::npos) << e.what();
  }
}

TEST_F(Get, ConnectionsThatNeverOpen) {
  int refused_port = 0;
  ::close(listening_socket(1, refused_port));  // nothing listens there any more
  const std::string refused =
      failure_of("http://127.0.0.1:" + std::to_string(refused_port) + "/x", short_limits());
  EXPECT_NE(refused.find(curl_easy_strerror(CURLE_COULDNT_CONNECT)), std::string::npos) << refused;

  // A listener that never accepts, its queue already full: the handshake
  // never completes and only the connect bound ends the wait.
  int full_port = 0;
  const int listener = listening_socket(0, full_port);
  const int fillers[] = {connect_to(full_port), connect_to(full_port)};
  const std::string unanswered =
      failure_of("http://127.0.0.1:" + std::to_string(full_port) + "/x", short_limits());
  EXPECT_NE(unanswered.find(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)), std::string::npos)
      << unanswered;
  for (const int fd : fillers) ::close(fd);
  ::close(listener);
}

// Decoding stops at the bound: a small body that would decode to 256 MiB
// must not make the process hold anything near that. Measured in a child
// process, whose peak size the parent reads when it ends. The child is made
// before the server's thread starts: a fork while another thread holds the
// allocator's lock would leave the child waiting for it for good. It learns
// the server's address through a pipe.
TEST_F(Get, CompressedBombsStopAtTheBound) {
  const std::string bomb = gzip_of(gzip_of_zeros(256u << 20));
  ASSERT_LT(bomb.size(), 4096u);
  request_limits limits = short_limits();
  limits.max_body = 4 << 20;

  int address[2];
  ASSERT_EQ(::pipe(address), 0);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(address[1]);
    std::string url;
    char piece[256];
    for (ssize_t n; (n = ::read(address[0], piece, sizeof piece)) > 0;)
      url.append(piece, static_cast<std::size_t>(n));
    const std::string failure = failure_of(url, limits);
    ::_exit(failure.find("body larger than") != std::string::npos ? 0 : 1);
  }
  ::close(address[0]);
  local_server server({sized_reply(bomb, "Content-Encoding: gzip, gzip\r\n")});
  const std::string url = server.url();
  EXPECT_EQ(::write(address[1], url.data(), url.size()), static_cast<ssize_t>(url.size()));
  ::close(address[1]);
  int status = 0;
  rusage usage{};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const long growth_mib = (usage.ru_maxrss - before.ru_maxrss) / 1024;
  EXPECT_LT(growth_mib, 96) << "peak " << usage.ru_maxrss / 1024 << " MiB";
}

}  // namespace site
