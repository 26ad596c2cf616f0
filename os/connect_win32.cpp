// Room for every attempt of one connection in a select() set.
#define FD_SETSIZE 256

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <stdexcept>

#include "os/connect.h"
#include "os/windows_text.h"

namespace os {

namespace {

SOCKET handle_of(socket_handle socket) { return static_cast<SOCKET>(socket); }

}  // namespace

connect_attempt start_connect(const socket_address& address) {
  const SOCKET s = socket(address.family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET)
    throw std::runtime_error("cannot open a socket: " + system_message(WSAGetLastError()));
  connect_attempt attempt;
  attempt.socket = static_cast<socket_handle>(s);
  u_long non_blocking = 1;
  // Must come before connect(), which would otherwise block until the connect ends.
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    // Saved first, since closesocket() may replace the last error. The socket is closed here
    // because no attempt is returned that could hand it to the caller.
    const int error = WSAGetLastError();
    closesocket(s);
    throw std::runtime_error("cannot set up a socket: " + system_message(error));
  }
  const auto* peer = reinterpret_cast<const sockaddr*>(address.bytes.data());
  // WSAEWOULDBLOCK is the usual answer for a connect under way and leaves the attempt pending; any
  // other error ends it.
  if (connect(s, peer, static_cast<int>(address.bytes.size())) == 0) {
    attempt.done = true;
  } else if (const int error = WSAGetLastError(); error != WSAEWOULDBLOCK) {
    attempt.done = true;
    attempt.error = error;
  }
  return attempt;
}

// select(), not WSAPoll: WSAPoll on older Windows never reports a connect
// that failed. A failed connect shows in the exception set.
void wait_for_connects(std::vector<connect_attempt>& attempts, std::chrono::milliseconds longest) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  std::vector<connect_attempt*> pending;
  for (connect_attempt& a : attempts) {
    // A set holds FD_SETSIZE sockets, so pending attempts past the 256th stay not done and are
    // left for a later call.
    if (a.done || pending.size() == FD_SETSIZE) continue;
    FD_SET(handle_of(a.socket), &writable);
    FD_SET(handle_of(a.socket), &failed);
    pending.push_back(&a);
  }
  // Winsock's select() fails on empty sets instead of waiting.
  if (pending.empty()) return;
  timeval wait{};
  // 1500 ms become 1 second and 500000 microseconds.
  wait.tv_sec = static_cast<long>(longest.count() / 1000);
  wait.tv_usec = static_cast<long>(longest.count() % 1000 * 1000);
  // Winsock ignores the first argument. On return the sets hold only the sockets that are ready; a
  // timeout (0) or an error (negative) marks no attempt.
  if (select(0, nullptr, &writable, &failed, &wait) <= 0) return;
  for (connect_attempt* a : pending) {
    const SOCKET s = handle_of(a->socket);
    if (!FD_ISSET(s, &writable) && !FD_ISSET(s, &failed)) continue;
    int error = 0;
    int size = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
      error = WSAGetLastError();
    // A socket in the exception set did not connect, so a code of 0 must not stand: it would read
    // as success.
    if (error == 0 && FD_ISSET(s, &failed)) error = WSAECONNREFUSED;
    a->done = true;
    a->error = error;
  }
}

socket_handle open_socket(int family, int type, int protocol) {
  const SOCKET s = socket(family, type, protocol);
  // INVALID_SOCKET is turned into no_socket, the one value callers test for on both systems.
  return s == INVALID_SOCKET ? no_socket : static_cast<socket_handle>(s);
}

bool connect_again_succeeds() { return false; }

void close_socket(socket_handle socket) noexcept {
  if (socket != no_socket) closesocket(handle_of(socket));
}

std::string connect_error_text(int error) {
  // Winsock's codes are system error codes, so the system's message table has their texts.
  return system_message(static_cast<unsigned long>(error));
}

int timed_out_error() { return WSAETIMEDOUT; }

}  // namespace os
