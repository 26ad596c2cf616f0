#include <curl/curl.h>

#include "site/trust.h"

void use_trusted_authorities(CURL* handle) {
  // Schannel verifies against the Windows certificate store. Revocation is
  // checked where it can be; a revocation server that cannot be reached is
  // not by itself a reason to refuse the site. The rest is the system's
  // decision, not the program's: the system matches the host against the
  // certificate by its own rules (which may still take the CN of a
  // certificate without subjectAltName), checks its key usage, and picks the
  // cipher suites by its own policy (libcurl's cipher list names Windows
  // algorithms there, not OpenSSL suites). The TLS floor and the HTTP version
  // are set for both builds with the request's other options.
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
}

// libcurl's Schannel code fails a read that meets the connection's end
// without close_notify itself ("server closed abruptly"), so a body ended by
// closing is never taken as whole without the alert.
void watch_tls_closure(CURL*, tls_closure*) {}
