#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "os/connect.h"
#include "site/urls.h"

namespace site {

// A connection the program opened for one request, before libcurl's turn,
// and what libcurl is told so that it takes that connection.
struct opened_connection {
  std::string host;  // the name connected to: the proxy's, or the URL's
  int port = 0;
  os::socket_address address;  // the address that answered
  os::socket_handle socket =
      os::no_socket;  // ours until libcurl takes it; none where libcurl cannot
  os::socket_handle handed = os::no_socket;  // the socket once libcurl has taken it
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve{nullptr, curl_slist_free_all};
  std::chrono::steady_clock::time_point deadline;  // the end of the request's connect bound
  ~opened_connection();
};

// Opens the TCP connection for a GET of `site` (the URL as libcurl reads it)
// through `proxy` (empty: none), to the proxy's host or else the site's. The host's addresses are
// tried in attempt_order, the one that answered last for this host and port first; each attempt
// gets attempt_delay to itself before the next starts beside it, the next starts at once when one
// fails, the first to connect wins and the others are closed. Looking up the name and connecting
// take at most `connect_seconds` together (0: libcurl's default of 300). Where libcurl cannot take
// a connected socket (libcurl_takes_connected_sockets in connection.cpp), the socket is closed and
// libcurl connects again to the address that answered, the only one it is given. Returns null where
// libcurl is left to connect by itself: a numeric IPv6 host, a host name outside ASCII, a proxy it
// would not take. Throws std::runtime_error naming the host when the name has no address or no
// address answered, with the last reason; interrupted_error when the user interrupts.
std::unique_ptr<opened_connection> open_connection(const url_target& site, const std::string& proxy,
                                                   long connect_seconds);

// Tells libcurl to use `connection` for its next transfer on `handle`, with
// what is left of the connect bound for the rest of the connect phase (a
// proxy's tunnel, the TLS handshake); or, for null, to open its own within
// `connect_seconds`. The connection must outlive the transfer.
void use_connection(CURL* handle, opened_connection* connection, long connect_seconds);

}  // namespace site
