#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "site/trust.h"

namespace {

using store_ptr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// Reading the CA bundle costs more than the rest of a request, so it is read
// once; every connection then shares the same store (the connections and TLS
// sessions themselves are never shared).
X509_STORE* shared_store() {
  static const store_ptr store = [] {
    store_ptr s(X509_STORE_new(), X509_STORE_free);
    if (s && X509_STORE_set_default_paths(s.get()) != 1) s.reset();
    return s;
  }();
  return store.get();
}

// Every TLS record the connection receives or sends passes here; a received
// close_notify alert is noted for the connection being watched.
void on_tls_message(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl,
                    void* arg) {
  auto* closure = static_cast<tls_closure*>(arg);
  const auto* alert = static_cast<const unsigned char*>(buf);
  if (closure != nullptr && write_p == 0 && content_type == SSL3_RT_ALERT && len == 2 &&
      alert[1] == SSL_AD_CLOSE_NOTIFY && SSL_get_SSL_CTX(ssl) == closure->context)
    closure->alert_received = true;
}

// libcurl calls this for each TLS connection it sets up, with a context of
// the connection's own.
CURLcode set_up_context(CURL*, void* ssl_ctx, void* closure_arg) {
  X509_STORE* store = shared_store();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set1_cert_store(ctx, store);
  if (auto* closure = static_cast<tls_closure*>(closure_arg)) {
    *closure = {true, false, ctx};
    SSL_CTX_set_msg_callback(ctx, on_tls_message);
    SSL_CTX_set_msg_callback_arg(ctx, closure);
  }
  return CURLE_OK;
}

}  // namespace

void use_trusted_authorities(CURL* handle) {
  // No file or folder of libcurl's own: the store installed below is the only trust.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, set_up_context);
}

void watch_tls_closure(CURL* handle, tls_closure* closure) {
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, closure);
}
