/*
 * Turns a host name into a list of socket addresses and tells whether two such addresses name the
 * same endpoint. The resolver's linked list is copied into values of the program's own, so nothing
 * returned depends on the resolver's memory. Failures of the lookup become exceptions carrying the
 * system's reason, while the address checks just answer true or false.
 */
#include "os/connect.h"

// The socket address types and the resolver's calls are the same on both
// systems; only their headers and the resolver's error texts differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "os/windows_text.h"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#endif

#include <cstring>
#include <memory>
#include <stdexcept>

namespace os {

namespace {

using addrinfo_ptr = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// NI_NUMERICHOST keeps this from asking a name server for the host's name. A failure gives an
// empty text, so the address itself stays usable.
std::string numeric_text(const sockaddr* address, socklen_t size) {
  char text[NI_MAXHOST] = "";
  if (getnameinfo(address, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return text;
}

// The resolver's reason for the getaddrinfo() code, read at once after the call.
std::string lookup_failure_text(int code) {
#ifdef _WIN32
  return system_message(static_cast<unsigned long>(code));
#else
  // EAI_SYSTEM means the reason is in errno, which a call in between could overwrite.
  return code == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(code);
#endif
}

}  // namespace

std::vector<socket_address> system_addresses(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int code = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (code != 0) throw std::runtime_error(lookup_failure_text(code));
  // Owned from here on, so the list is freed even when a copy below throws. On a failed lookup
  // there is no list to free.
  const addrinfo_ptr list(found, freeaddrinfo);
  std::vector<socket_address> addresses;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    const auto size = static_cast<socklen_t>(a->ai_addrlen);
    // Copied with its length because a socket address holds zero bytes.
    addresses.push_back({a->ai_family,
                         std::string(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen),
                         numeric_text(a->ai_addr, size)});
  }
  if (addresses.empty()) throw std::runtime_error("no IPv4 or IPv6 address");
  return addresses;
}

bool is_numeric_address(const std::string& text) {
  // Sized for IPv6's 16 bytes, which also hold IPv4's 4.
  unsigned char bytes[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

bool is_same_address(const void* bytes, std::size_t size, const socket_address& address) {
  // Both must cover the generic header before the family is read; the longer, family-specific
  // sizes are checked further down.
  if (size < sizeof(sockaddr) || address.bytes.size() < sizeof(sockaddr)) return false;
  const auto* a = static_cast<const sockaddr*>(bytes);
  const auto* b = reinterpret_cast<const sockaddr*>(address.bytes.data());
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET && size >= sizeof(sockaddr_in) &&
      address.bytes.size() >= sizeof(sockaddr_in)) {
    const auto* x = static_cast<const sockaddr_in*>(bytes);
    const auto* y = reinterpret_cast<const sockaddr_in*>(address.bytes.data());
    // Ports are compared as stored, both in network order. Comparing whole structures would also
    // take in padding, which says nothing about the endpoint.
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
