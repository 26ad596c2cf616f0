#include <curl/curl.h>
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <stdexcept>

#include "site/trust.h"

namespace site {

namespace {

// The protocols below TLS 1.2, either side's flag.
constexpr DWORD below_tls12 = SP_PROT_SSL2 | SP_PROT_SSL3 | SP_PROT_TLS1_0 | SP_PROT_TLS1_1;

const char* protocol_name(DWORD protocol) {
  if (protocol & SP_PROT_TLS1_1) return "TLS 1.1";
  if (protocol & SP_PROT_TLS1_0) return "TLS 1.0";
  return "SSL";
}

// libcurl calls this once the connection, its TLS handshake included, is up
// and before the request goes out. libcurl asks Schannel for TLS 1.2 at the
// least, but a Schannel that does not read how libcurl asks (wine's, with
// libcurl 8's SCH_CREDENTIALS) agrees on TLS 1.0 all the same: the protocol
// the handshake agreed on is checked here, and an older one ends the transfer
// before the server is sent anything.
int check_agreed_protocol(void* outcome_arg, char*, char*, int, int) {
  auto* outcome = static_cast<tls_outcome*>(outcome_arg);
  if (outcome == nullptr || outcome->handle == nullptr) return CURL_PREREQFUNC_OK;
  const curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(outcome->handle, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK ||
      session == nullptr || session->backend != CURLSSLBACKEND_SCHANNEL ||
      session->internals == nullptr)
    return CURL_PREREQFUNC_OK;  // no TLS on this connection
  SecPkgContext_ConnectionInfo agreed{};
  if (QueryContextAttributesW(static_cast<CtxtHandle*>(session->internals),
                              SECPKG_ATTR_CONNECTION_INFO, &agreed) != SEC_E_OK) {
    outcome->failure = std::make_exception_ptr(
        std::runtime_error("TLS: cannot tell which protocol the connection agreed on"));
    return CURL_PREREQFUNC_ABORT;
  }
  if ((agreed.dwProtocol & below_tls12) == 0) return CURL_PREREQFUNC_OK;
  outcome->failure = std::make_exception_ptr(std::runtime_error(
      std::string("TLS: the server agreed on ") + protocol_name(agreed.dwProtocol) +
      ", older than TLS 1.2 (unsupported protocol)"));
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

void use_trusted_authorities(CURL* handle) {
  // Schannel verifies against the Windows certificate store. Revocation is
  // checked where it can be; a revocation server that cannot be reached is
  // not by itself a reason to refuse the site. The rest is the system's
  // decision, not the program's: the system matches the host against the
  // certificate by its own rules (which may still take the CN of a
  // certificate without subjectAltName), checks its key usage, and picks the
  // cipher suites by its own policy (libcurl's cipher list names Windows
  // algorithms there, not OpenSSL suites). The TLS floor and the HTTP version
  // are set for both builds with the request's other options; the floor is
  // checked again once a handshake is done (check_agreed_protocol).
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, check_agreed_protocol);
}

// libcurl's Schannel code fails a read that meets the connection's end
// without close_notify itself ("server closed abruptly"), so a body ended by
// closing is never taken as whole without the alert: nothing is watched. The
// outcome takes the failure of the protocol check.
void watch_tls_outcome(CURL* handle, tls_outcome* outcome) {
  if (outcome != nullptr) outcome->handle = handle;
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, outcome);
}

}  // namespace site
