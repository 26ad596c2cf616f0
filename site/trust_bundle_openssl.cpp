#include "site/trust_bundle_openssl.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace site {

namespace {

using x509_ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using bio_ptr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using method_ptr = std::unique_ptr<X509_LOOKUP_METHOD, decltype(&X509_LOOKUP_meth_free)>;

// What the lookup needs of the bundle: its path and its text, read once.
struct bundle_lookup {
  std::string bundle;
  std::string folder;
  std::string text;
  bool read_whole = false;  // every certificate of the bundle is in the store
};

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char piece[1 << 16];
  while (in.read(piece, sizeof piece) || in.gcount() > 0)
    text.append(piece, static_cast<std::size_t>(in.gcount()));
  return text;
}

bool is_folder(const std::string& path) {
  struct stat s {};
  return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// The certificates the folder holds for the subject under its hashed names
// ("<hash>.0", "<hash>.1" ...), as c_rehash and `openssl rehash` make them;
// a name whose hash collides with the subject's is passed over.
std::vector<x509_ptr> folder_certificates(const std::string& folder, const X509_NAME* subject) {
  std::vector<x509_ptr> found;
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(subject, nullptr, nullptr, &ok);
  if (ok != 1) return found;
  for (int n = 0;; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/%08lx.%d", hash, n);
    const bio_ptr file(BIO_new_file((folder + name).c_str(), "r"), BIO_free);
    if (!file) return found;
    x509_ptr cert(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
    if (cert && X509_NAME_cmp(X509_get_subject_name(cert.get()), subject) == 0)
      found.push_back(std::move(cert));
  }
}

// True when the bundle's text holds the certificate's PEM text itself (the
// base64 of its DER in lines of 64, as the distributions write bundles).
bool bundle_holds(const std::string& bundle_text, X509* cert) {
  const bio_ptr out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) return false;
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  const std::string pem(data, static_cast<std::size_t>(size));
  const std::size_t start = pem.find('\n');
  const std::size_t end = pem.find("-----END");
  if (start == std::string::npos || end == std::string::npos || end <= start) return false;
  return bundle_text.find(pem.substr(start, end - start)) != std::string::npos;
}

// The store's certificate for the subject, into `found`. As OpenSSL's own
// lookups do, `found` gets no reference of its own: the store keeps the
// certificate, and the caller takes a reference from `found` and never frees it.
int from_store(X509_STORE* store, const X509_NAME* subject, X509_OBJECT* found) {
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* object =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, subject);
  X509* cert = object != nullptr ? X509_OBJECT_get0_X509(object) : nullptr;
  X509_STORE_unlock(store);
  if (cert == nullptr || X509_OBJECT_set1_X509(found, cert) != 1) return 0;
  X509_free(cert);  // the reference set1 took
  return 1;
}

// OpenSSL asks this for an authority the store does not hold yet, by subject,
// while it builds a chain. The certificates the folder has for the subject go
// into the store when the bundle holds every one of them; otherwise (none in
// the folder, or one the bundle lacks or writes otherwise) the whole bundle
// is read into the store, as without the folder. So the store only ever holds
// certificates of the bundle, and the bundle's own reading decides wherever
// the folder does not plainly agree with it.
int by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* subject,
               X509_OBJECT* found) {
  auto* b = static_cast<bundle_lookup*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || b == nullptr || b->read_whole) return 0;
  std::vector<x509_ptr> certs = folder_certificates(b->folder, subject);
  bool agree = !certs.empty();
  for (const x509_ptr& cert : certs) agree = agree && bundle_holds(b->text, cert.get());
  if (!agree) {
    b->read_whole = true;
    if (X509_STORE_load_file(store, b->bundle.c_str()) != 1) return 0;
  } else {
    for (const x509_ptr& cert : certs) X509_STORE_add_cert(store, cert.get());
  }
  return from_store(store, subject, found);
}

void free_lookup(X509_LOOKUP* lookup) {
  delete static_cast<bundle_lookup*>(X509_LOOKUP_get_method_data(lookup));
}

X509_LOOKUP_METHOD* bundle_method() {
  static const method_ptr method = [] {
    method_ptr m(X509_LOOKUP_meth_new("system bundle through its hashed folder"),
                 X509_LOOKUP_meth_free);
    if (m && (X509_LOOKUP_meth_set_get_by_subject(m.get(), by_subject) != 1 ||
              X509_LOOKUP_meth_set_free(m.get(), free_lookup) != 1))
      m.reset();
    return m;
  }();
  return method.get();
}

}  // namespace

const char* const hashed_system_folder = "/etc/ssl/certs";

bool trust_bundle_through_folder(X509_STORE* store, const std::string& bundle,
                                 const std::string& folder) {
  if (!is_folder(folder) || bundle_method() == nullptr) return false;
  auto b = std::make_unique<bundle_lookup>();
  b->bundle = bundle;
  b->folder = folder;
  b->text = file_text(bundle);
  // A bundle without a PEM certificate is read as before, to fail as before.
  if (b->text.find("-----BEGIN ") == std::string::npos) return false;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, bundle_method());
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, b.get()) != 1) return false;
  b.release();
  return true;
}

}  // namespace site
