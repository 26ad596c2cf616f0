/*
 * Opens TCP connections without blocking, using POSIX sockets and poll(). An attempt begins in
 * start_connect, which settles it at once if the system already knows the outcome; otherwise
 * wait_for_connects settles it later, over as many calls as the caller makes. Neither closes a
 * socket that it hands back, so that stays with the caller, whether the connect worked or not.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "os/connect.h"

namespace os {

namespace {

int fd_of(socket_handle socket) { return static_cast<int>(socket); }

}  // namespace

connect_attempt start_connect(const socket_address& address) {
  // Made non-blocking as it is opened: one system call where socket() and
  // two fcntl() calls would take three, for every connection of the run.
  const int fd = socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0)
    throw std::runtime_error(std::string("cannot open a socket: ") + std::strerror(errno));
  connect_attempt attempt;
  attempt.socket = static_cast<socket_handle>(fd);
  const auto* peer = reinterpret_cast<const sockaddr*>(address.bytes.data());
  if (connect(fd, peer, static_cast<socklen_t>(address.bytes.size())) == 0) {
    attempt.done = true;
  } else if (errno != EINPROGRESS && errno != EINTR) {
    // Any other code is final. After EINTR the connect goes on in the background, so it is waited
    // for just like EINPROGRESS.
    attempt.done = true;
    attempt.error = errno;
  }
  return attempt;
}

void wait_for_connects(std::vector<connect_attempt>& attempts, std::chrono::milliseconds longest) {
  std::vector<pollfd> watched;
  // Runs parallel to watched: entry i of both is the same attempt. The pointers hold because
  // attempts is not resized here.
  std::vector<connect_attempt*> pending;
  for (connect_attempt& a : attempts) {
    if (a.done) continue;
    watched.push_back({fd_of(a.socket), POLLOUT, 0});
    pending.push_back(&a);
  }
  if (watched.empty()) return;
  const int ready = poll(watched.data(), watched.size(), static_cast<int>(longest.count()));
  if (ready <= 0) return;  // none ended, or a signal came: the caller looks again
  for (std::size_t i = 0; i < watched.size(); ++i) {
    // Failed connects show up here too, as poll() reports POLLERR and POLLHUP without being asked.
    if (watched[i].revents == 0) continue;
    int error = 0;
    socklen_t size = sizeof error;
    // Being writable does not mean connected. SO_ERROR holds the connect's result, 0 for success,
    // and reading it clears it.
    if (getsockopt(watched[i].fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    pending[i]->done = true;
    pending[i]->error = error;
  }
}

socket_handle open_socket(int family, int type, int protocol) {
  const int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? no_socket : static_cast<socket_handle>(fd);
}

bool connect_again_succeeds() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

void close_socket(socket_handle socket) noexcept {
  if (socket != no_socket) close(fd_of(socket));
}

std::string connect_error_text(int error) { return std::strerror(error); }

int timed_out_error() { return ETIMEDOUT; }

}  // namespace os
