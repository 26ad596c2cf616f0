#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "os/connect.h"

namespace os {

namespace {

#ifdef _WIN32
using native_socket = SOCKET;
// Winsock answers nothing before WSAStartup; the program has libcurl start it.
const bool winsock_started = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
#else
using native_socket = int;
#endif

native_socket native(socket_handle s) { return static_cast<native_socket>(s); }

// A socket listening on 127.0.0.1 at a port of the system's choosing; its
// connects are answered by the system's backlog without an accept.
struct listener {
  socket_handle socket = open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  int port = 0;
  listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* named = reinterpret_cast<sockaddr*>(&address);
    if (socket == no_socket || bind(native(socket), named, size) != 0 ||
        listen(native(socket), 8) != 0 || getsockname(native(socket), named, &size) != 0)
      return;
    port = ntohs(address.sin_port);
  }
  ~listener() { close_socket(socket); }
};

// Waits for the attempts in slices, as the connection race does, for at most
// about five seconds.
void wait_until_done(std::vector<connect_attempt>& attempts) {
  for (int slice = 0; slice < 50; ++slice) {
    bool pending = false;
    for (const connect_attempt& a : attempts) pending = pending || !a.done;
    if (!pending) return;
    wait_for_connects(attempts, std::chrono::milliseconds(100));
  }
}

}  // namespace

// A connect that the other end answers ends as connected, one to a port
// nobody listens on ends with an error: either way the wait sees it end.
TEST(ConnectWait, SeesAnsweredAndRefusedConnectsEnd) {
#ifdef _WIN32
  ASSERT_TRUE(winsock_started);
#endif
  listener open;
  ASSERT_NE(open.port, 0);
  int closed_port = 0;
  {
    const listener gone;
    ASSERT_NE(gone.port, 0);
    closed_port = gone.port;
  }
  struct row {
    const char* name;
    int port;
    bool connects;
  };
  const row rows[] = {{"listening port", open.port, true}, {"closed port", closed_port, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<connect_attempt> attempts{
        start_connect(system_addresses("127.0.0.1", r.port).front())};
    wait_until_done(attempts);
    EXPECT_TRUE(attempts.front().done);
    EXPECT_EQ(attempts.front().error == 0, r.connects) << attempts.front().error;
    close_socket(attempts.front().socket);
  }
}

}  // namespace os
