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

CURLcode install_store(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = shared_store();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

}  // namespace

void use_trusted_authorities(CURL* handle) {
  // No file or folder of libcurl's own: the store installed below is the only trust.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, install_store);
}
