#pragma once

#include <curl/curl.h>

#include <exception>
#include <string>

namespace site {

// Makes the handle verify HTTPS servers against the platform's trusted
// certificate authorities: on POSIX, SSL_CERT_FILE and SSL_CERT_DIR when
// either is set, else the first of the common distributions' CA bundles that
// exists (when none can be read, each HTTPS connection fails with
// tls_outcome::failure saying what was looked for); the system store on
// Windows. The store is read once per run and shared by every connection. With
// OpenSSL it also chooses the TLS 1.2 suites (ECDHE with AEAD only) and what
// the server's own certificate must show: the host among its subjectAltName
// names (never its CN alone), and a key usage, if it has one, that allows
// signing. Schannel makes those choices itself, by the system's settings.
void use_trusted_authorities(CURL* handle);

// What came of one transfer's TLS: how the connection that carried its
// response ended, a failure kept to rethrow once libcurl has returned, why a
// handshake was refused, and the handle to ask what was agreed.
struct tls_outcome {
  bool watched = false;                  // a TLS connection of the transfer was watched
  bool alert_received = false;           // the last one set up received the peer's close_notify
  const void* context = nullptr;         // that connection's TLS context
  std::exception_ptr failure = nullptr;  // why a TLS connection could not be set up, to rethrow
  CURL* handle = nullptr;                // the transfer's handle (Schannel: to ask what was agreed)
  // Why that connection's handshake was refused, as libcurl reports it where
  // it can: its code and detail ("SSL certificate problem: hostname mismatch").
  // Noted by the OpenSSL build, whose reason libcurl loses inside an HTTPS
  // proxy's tunnel; CURLE_OK when nothing was noted.
  CURLcode refused_code = CURLE_OK;
  std::string refused_detail = {};
};

// Makes the handle's next transfer note in `outcome` whether its TLS connection
// ended with the peer's close_notify alert; null stops the noting. The last TLS
// connection a transfer sets up is the one its response comes through (to the
// server inside a proxy's tunnel, else to an HTTPS proxy). Where the TLS
// library refuses an end without the alert itself (Schannel), nothing is
// watched.
void watch_tls_outcome(CURL* handle, tls_outcome* outcome);

}  // namespace site
