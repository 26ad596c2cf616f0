#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace os {

// What the program asks of the system to open a TCP connection itself
// (connect_posix.cpp, connect_win32.cpp): the addresses of a name, and
// connects that run side by side without blocking.

// One address of a host: the system's socket address as it is, and its
// numeric text ("127.0.0.1", "::1").
struct socket_address {
  int family = 0;
  std::string bytes;
  std::string text;
};

// A socket: an int descriptor on POSIX, a SOCKET on Windows.
using socket_handle = std::uintptr_t;
inline constexpr socket_handle no_socket = ~socket_handle{0};

// A connect under way: `done` once it has ended, `error` 0 when it connected,
// else the system's error code for why not.
struct connect_attempt {
  socket_handle socket = no_socket;
  bool done = false;
  int error = 0;
};

// The IPv4 and IPv6 addresses of `host` for TCP port `port`, in the system's
// order. Blocks for as long as the system's resolver takes. Throws
// std::runtime_error with the resolver's reason when there are none.
std::vector<socket_address> system_addresses(const std::string& host, int port);

// True when `text` is a numeric IPv4 or IPv6 address.
bool is_numeric_address(const std::string& text);

// A non-blocking socket for the address with a connect started on it; it may
// have ended at once (refused, unreachable). Throws std::runtime_error when
// no socket can be opened.
connect_attempt start_connect(const socket_address& address);

// Waits up to `longest` for any attempt not yet done to end, and marks each
// that ended. Returns at once when none is pending.
void wait_for_connects(std::vector<connect_attempt>& attempts, std::chrono::milliseconds longest);

// True when the socket address `bytes` (of `size` bytes, as libcurl hands
// one over) is `address`: the same family, address and port.
bool is_same_address(const void* bytes, std::size_t size, const socket_address& address);

// A plain socket, as socket() makes it; no_socket when the system refuses one.
socket_handle open_socket(int family, int type, int protocol);

// True when connect() called again on a socket whose non-blocking connect
// has completed succeeds, as on Linux (the call completes the connect);
// false where it fails as already connected (Windows, the BSDs).
bool connect_again_succeeds();

// Closes a socket; nothing for no_socket.
void close_socket(socket_handle socket) noexcept;

// The system's text for a connect's error code.
std::string connect_error_text(int error);

// The code for a connect that did not end within its time.
int timed_out_error();

}  // namespace os
