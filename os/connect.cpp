#include "os/connect.h"

// The socket address types are the same on both systems; only their headers differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

namespace os {

bool is_same_address(const void* bytes, std::size_t size, const socket_address& address) {
  if (size < sizeof(sockaddr) || address.bytes.size() < sizeof(sockaddr)) return false;
  const auto* a = static_cast<const sockaddr*>(bytes);
  const auto* b = reinterpret_cast<const sockaddr*>(address.bytes.data());
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET && size >= sizeof(sockaddr_in) &&
      address.bytes.size() >= sizeof(sockaddr_in)) {
    const auto* x = static_cast<const sockaddr_in*>(bytes);
    const auto* y = reinterpret_cast<const sockaddr_in*>(address.bytes.data());
    return x->sin_port == y->sin_port &&
           std::memcmp(&x->sin_addr, &y->sin_addr, sizeof x->sin_addr) == 0;
  }
  if (a->sa_family == AF_INET6 && size >= sizeof(sockaddr_in6) &&
      address.bytes.size() >= sizeof(sockaddr_in6)) {
    const auto* x = static_cast<const sockaddr_in6*>(bytes);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(address.bytes.data());
    return x->sin6_port == y->sin6_port &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

}  // namespace os
