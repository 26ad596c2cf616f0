#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "site/trust.h"
#include "site/trust_bundle_openssl.h"

namespace site {

namespace {

using store_ptr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// The TLS 1.2 suites offered: ECDHE key exchange with an AEAD cipher, six in
// all (ECDSA or RSA, AES-GCM or ChaCha20-Poly1305). No RSA key exchange, CBC,
// 3DES, RC4, NULL, anonymous or export suite is left in; in each the server
// signs its key exchange, which the key usage check below relies on. TLS 1.3's
// suites stay OpenSSL's own: all of them are AEAD with a signing server.
constexpr const char* tls12_suites = "ECDHE+AESGCM:ECDHE+CHACHA20";

// The bundles of the common distributions, in the order they are tried:
// Debian, Ubuntu, Arch and Alpine; Fedora and RHEL (two paths); openSUSE;
// Alpine's and Arch's other name. The Linux release is one program for all
// of them, built against OpenSSL with Debian's compiled-in folder, which other
// distributions do not have; so the bundle is looked for here, the same way
// on every build.
constexpr const char* distribution_bundles[] = {"/etc/ssl/certs/ca-certificates.crt",
                                                "/etc/pki/tls/certs/ca-bundle.crt",
                                                "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                                "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};

bool is_file(const std::string& path) {
  struct stat s {};
  return stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

bool is_folder(const std::string& path) {
  struct stat s {};
  return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// Adds the PEM file to the store; throws naming the file when it holds none.
void load_file(X509_STORE* store, const std::string& path, const char* origin) {
  if (!is_file(path)) throw std::runtime_error(std::string(origin) + " " + path + " is not a file");
  if (X509_STORE_load_file(store, path.c_str()) != 1)
    throw std::runtime_error(std::string("no certificate read from ") + path + " (" + origin + ")");
}

// Adds each folder of a colon-separated list (OpenSSL's form of SSL_CERT_DIR)
// as a place to look certificates up by their hashed names.
void load_folders(X509_STORE* store, const std::string& list) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string folder = list.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    if (!is_folder(folder)) throw std::runtime_error("SSL_CERT_DIR " + folder + " is not a folder");
    if (X509_STORE_load_path(store, folder.c_str()) != 1)
      throw std::runtime_error("cannot use SSL_CERT_DIR " + folder);
  }
}

// The trusted authorities: SSL_CERT_FILE and SSL_CERT_DIR when either is set
// (each one set must be there), else the first distribution bundle that
// exists. Throws saying what was looked for when there is none.
store_ptr read_trusted_authorities() {
  store_ptr store(X509_STORE_new(), X509_STORE_free);
  if (!store) throw std::runtime_error("cannot make a certificate store");
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* folders = std::getenv("SSL_CERT_DIR");
  if ((file != nullptr && *file != '\0') || (folders != nullptr && *folders != '\0')) {
    if (file != nullptr && *file != '\0') load_file(store.get(), file, "SSL_CERT_FILE");
    if (folders != nullptr && *folders != '\0') load_folders(store.get(), folders);
    return store;
  }
  std::string looked_for;
  for (const char* bundle : distribution_bundles) {
    if (is_file(bundle)) {
      // Reading every authority of a bundle costs more than all of a run's
      // handshakes; a run needs one or two of them.
      if (!trust_bundle_through_folder(store.get(), bundle, hashed_system_folder))
        load_file(store.get(), bundle, "the certificate bundle");
      return store;
    }
    looked_for += looked_for.empty() ? bundle : std::string(", ") + bundle;
  }
  throw std::runtime_error(
      "no trusted certificate authorities: SSL_CERT_FILE and SSL_CERT_DIR are not set and none "
      "of these files exists: " +
      looked_for);
}

// Reading the CA bundle costs more than the rest of a request, so it is read
// once; every connection then shares the same store (the connections and TLS
// sessions themselves are never shared). A failure to read it is kept and
// given to each HTTPS connection, which then fails with it.
X509_STORE* shared_store(std::exception_ptr& failure) {
  static std::exception_ptr read_failure;
  static const store_ptr store = []() -> store_ptr {
    try {
      return read_trusted_authorities();
    } catch (const std::exception&) {
      read_failure = std::current_exception();
      return {nullptr, X509_STORE_free};
    }
  }();
  failure = read_failure;
  return store.get();
}

// True when the certificate may serve a TLS server: it has no extendedKeyUsage,
// or one that lists serverAuth. OpenSSL's purpose check also takes the obsolete
// Netscape and Microsoft Server Gated Crypto identifiers (nsSGC, msSGC) for
// serverAuth; a certificate that carries only those is refused here.
bool allows_server_auth(X509* cert) {
  using usages_ptr = std::unique_ptr<EXTENDED_KEY_USAGE, decltype(&EXTENDED_KEY_USAGE_free)>;
  int critical = 0;
  const usages_ptr usages(static_cast<EXTENDED_KEY_USAGE*>(
                              X509_get_ext_d2i(cert, NID_ext_key_usage, &critical, nullptr)),
                          EXTENDED_KEY_USAGE_free);
  if (!usages) return critical == -1;  // -1: no such extension; else it cannot be read
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages.get()); ++i)
    if (OBJ_obj2nid(sk_ASN1_OBJECT_value(usages.get(), i)) == NID_server_auth) return true;
  return false;
}

// True when the certificate's subjectAltName holds a host name or an address.
bool names_hosts(X509* cert) {
  using names_ptr = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;
  const names_ptr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)),
      GENERAL_NAMES_free);
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const int type = sk_GENERAL_NAME_value(names.get(), i)->type;
    if (type == GEN_DNS || type == GEN_IPADD) return true;
  }
  return false;
}

// What is wrong with the server's own certificate, beyond its chain: a key
// usage that forbids signing, an extended key usage without serverAuth, or a
// name that does not cover the host; X509_V_OK when nothing is.
int leaf_fault(X509* cert, const SSL* ssl) {
  if (!allows_server_auth(cert)) return X509_V_ERR_INVALID_PURPOSE;
  // Every suite offered has the server sign (see tls12_suites); OpenSSL asks
  // for digitalSignature itself only for ECDSA over TLS 1.2.
  if ((X509_get_extension_flags(cert) & EXFLAG_KUSAGE) != 0 &&
      (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0)
    return X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE;
  // Names match by subjectAltName only: libcurl would take the subject's CN
  // when no subjectAltName names a host. A wildcard stands for one whole
  // left-most label: "*.game.example" covers www.game.example, not
  // a.b.game.example; "w*.game.example" covers nothing.
  if (const char* host = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
    return X509_check_host(
               cert, host, 0,
               X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
               nullptr) == 1
               ? X509_V_OK
               : X509_V_ERR_HOSTNAME_MISMATCH;
  // No server name was sent: the host is an IP address. libcurl matches it
  // against the subjectAltName whenever that names any host or address, and
  // falls back on the CN only otherwise, so such a certificate is refused.
  return names_hosts(cert) ? X509_V_OK : X509_V_ERR_HOSTNAME_MISMATCH;
}

// The transfer's note of the connection `ssl` belongs to, when that is the
// last TLS connection the transfer set up; else null.
tls_outcome* outcome_of(const SSL* ssl) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  auto* outcome = static_cast<tls_outcome*>(SSL_CTX_get_app_data(ctx));
  return outcome != nullptr && outcome->context == ctx ? outcome : nullptr;
}

// Notes why the handshake was refused, in the words libcurl reports it with
// when it can. Inside an HTTPS proxy's tunnel it cannot: the refusing side
// sends its alert through the proxy's own TLS connection, and libcurl clears
// OpenSSL's error queue before writing there, so the reason is gone and the
// handshake reads "SSL_ERROR_SYSCALL" like a dropped connection.
void note_refusal(const SSL* ssl, CURLcode code, const std::string& detail) {
  tls_outcome* outcome = outcome_of(ssl);
  if (outcome == nullptr || outcome->refused_code != CURLE_OK) return;
  outcome->refused_code = code;
  outcome->refused_detail = detail;
}

// OpenSSL calls this for each certificate of the chain as it verifies it,
// the server's own last (depth 0). A refusal here fails the handshake, and
// libcurl reports the error set ("SSL certificate problem: hostname
// mismatch") before any request is sent.
int verify_certificate(int chain_ok, X509_STORE_CTX* store) {
  const auto* ssl = static_cast<const SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (chain_ok == 1 && X509_STORE_CTX_get_error_depth(store) == 0) {
    const int fault = ssl == nullptr ? X509_V_ERR_UNSPECIFIED
                                     : leaf_fault(X509_STORE_CTX_get_current_cert(store), ssl);
    if (fault == X509_V_OK) return 1;
    X509_STORE_CTX_set_error(store, fault);
    chain_ok = 0;
  }
  if (chain_ok != 1 && ssl != nullptr)
    note_refusal(ssl, CURLE_PEER_FAILED_VERIFICATION,
                 std::string("SSL certificate problem: ") +
                     X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
  return chain_ok;
}

// OpenSSL's text for its earliest queued error, as libcurl words it:
// "OpenSSL/3.0.19: error:0A000102:SSL routines::unsupported protocol".
std::string queued_error_text(unsigned long error) {
  std::array<char, 256> text{};
  ERR_error_string_n(error, text.data(), text.size());
  return std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING) + ": " + text.data();
}

// Every TLS record the connection receives or sends passes here; a received
// close_notify alert is noted for the connection being watched. An alert
// about to be sent while OpenSSL has an error queued is a refusal of the
// handshake: OpenSSL tells the record's type (in TLS 1.3, its inner type)
// before it writes the record, while the error is still there to read.
void on_tls_message(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl,
                    void* arg) {
  auto* outcome = static_cast<tls_outcome*>(arg);
  const auto* bytes = static_cast<const unsigned char*>(buf);
  if (outcome != nullptr && write_p == 0 && content_type == SSL3_RT_ALERT && len == 2 &&
      bytes[1] == SSL_AD_CLOSE_NOTIFY && SSL_get_SSL_CTX(ssl) == outcome->context)
    outcome->alert_received = true;
  const bool alert_goes_out =
      write_p == 1 && len >= 1 && bytes[0] == SSL3_RT_ALERT &&
      (content_type == SSL3_RT_HEADER || content_type == SSL3_RT_INNER_CONTENT_TYPE);
  if (const unsigned long error = alert_goes_out ? ERR_peek_error() : 0; error != 0)
    note_refusal(ssl, CURLE_SSL_CONNECT_ERROR, queued_error_text(error));
}

// libcurl calls this for each TLS connection it sets up, with a context of
// the connection's own, after it has set the context's verify mode (with no
// callback of its own) and before it makes the connection from it.
CURLcode set_up_context(CURL*, void* ssl_ctx, void* outcome_arg) {
  std::exception_ptr failure;
  X509_STORE* store = shared_store(failure);
  auto* outcome = static_cast<tls_outcome*>(outcome_arg);
  if (store == nullptr) {
    if (outcome != nullptr) outcome->failure = failure;
    return CURLE_SSL_CACERT_BADFILE;
  }
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // Security level 2 (keys of 112 bits of strength and more: no RSA key under
  // 2048 bits, no SHA-1 signature), whatever the system's OpenSSL
  // configuration says: a CipherString of DEFAULT@SECLEVEL=1 there would
  // otherwise take a 1024-bit RSA certificate.
  SSL_CTX_set_security_level(ctx, 2);
  SSL_CTX_set1_cert_store(ctx, store);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), verify_certificate);
  if (outcome != nullptr) {
    *outcome = {.watched = true, .context = ctx};
    SSL_CTX_set_msg_callback(ctx, on_tls_message);
    SSL_CTX_set_msg_callback_arg(ctx, outcome);
    SSL_CTX_set_app_data(ctx, outcome);
  }
  return CURLE_OK;
}

}  // namespace

void use_trusted_authorities(CURL* handle) {
  // No file or folder of libcurl's own: the store installed below is the only trust.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_CIPHER_LIST, tls12_suites);
  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_CIPHER_LIST, tls12_suites);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, set_up_context);
}

void watch_tls_outcome(CURL* handle, tls_outcome* outcome) {
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, outcome);
}

}  // namespace site
