/*
 * Issues throwaway certificates in memory, writes them as PEM into a bundle file and a hashed
 * folder under the temporary directory, and has OpenSSL verify a leaf against the store that
 * trust_bundle_through_folder sets up. The verdict on the leaf shows which authorities the store
 * trusts. The second test covers a bundle that holds no certificate, where the function returns
 * false.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "site/trust_bundle_openssl.h"

namespace {

using x509_ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using key_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using store_ptr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using store_ctx_ptr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;

// The private key stays beside its certificate because issuing another certificate signs with it.
// A unique_ptr whose deleter is a function pointer has no default constructor, so each member
// names its free function here.
struct issued {
  key_ptr key{nullptr, EVP_PKEY_free};
  x509_ptr cert{nullptr, X509_free};
};

// The context gives OpenSSL both certificates, so a value such as "hash" can be computed from the
// subject's public key. That key must therefore be set before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `name`, signed by `issuer` (itself when null).
issued make_cert(const char* name, const issued* issuer, long serial) {
  issued out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* c = out.cert.get();
  // Versions count from zero: 2 means X.509 v3, the version that has extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 30);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // For a self-signed certificate the signer is c itself, so its subject must already be set when
  // it is copied as the issuer name below.
  X509* signer = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  X509_set_pubkey(c, out.key.get());
  add_extension(c, signer, NID_basic_constraints, issuer ? "CA:FALSE" : "critical,CA:TRUE");
  add_extension(c, signer, NID_subject_key_identifier, "hash");
  if (!issuer) add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it.
  X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

void write_pem(const std::filesystem::path& path, const std::vector<X509*>& certs) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  for (X509* cert : certs) PEM_write_X509(f, cert);
  std::fclose(f);
}

// OpenSSL finds an authority in a hashed folder by this file name: eight hex digits of the
// subject's hash, then a counter, here 0. The hash depends on the subject alone, so ca and
// same_name get the same file name.
std::string hashed_name(X509* cert) {
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  return name;
}

// No intermediates are passed, so the leaf's issuer has to come from the store.
bool verifies(X509_STORE* store, X509* leaf) {
  store_ctx_ptr ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store, leaf, nullptr);
  return X509_verify_cert(ctx.get()) == 1;
}

// The store that looks authorities up in the hashed folder trusts exactly
// what the bundle holds: an authority of the folder that the bundle lacks is
// not trusted, one of the bundle that the folder lacks (or has another
// certificate of the same name for) is.
TEST(TrustBundleThroughFolder, TrustsWhatTheBundleHoldsAndNothingElse) {
  const issued ca = make_cert("Site CA", nullptr, 1);
  const issued other = make_cert("Other CA", nullptr, 2);
  const issued same_name = make_cert("Site CA", nullptr, 3);  // another key, the same subject
  const issued leaf = make_cert("www.game.example", &ca, 4);
  struct row {
    const char* label;
    std::vector<X509*> bundle;
    std::vector<X509*> folder;
    bool trusted;
  };
  // In the fourth row the folder lookup by name finds same_name, whose key did not sign the leaf;
  // the row passes only if the bundle's ca is used instead.
  const row rows[] = {
      {"in the bundle and the folder", {other.cert.get(), ca.cert.get()}, {ca.cert.get()}, true},
      {"in the folder only", {other.cert.get()}, {ca.cert.get()}, false},
      {"in the bundle only", {other.cert.get(), ca.cert.get()}, {}, true},
      {"the folder's one of that name is not the bundle's",
       {ca.cert.get()},
       {same_name.cert.get()},
       true},
      {"in neither", {other.cert.get()}, {other.cert.get()}, false},
  };
  // The process id keeps test processes that run at the same time out of each other's files.
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("trust_bundle_test_" + std::to_string(getpid()));
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    // Each row starts from an empty directory, or a certificate an earlier row left in the folder
    // could change the verdict.
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "certs");
    write_pem(base / "bundle.pem", r.bundle);
    for (X509* cert : r.folder) write_pem(base / "certs" / hashed_name(cert), {cert});
    store_ptr store(X509_STORE_new(), X509_STORE_free);
    ASSERT_TRUE(
        site::trust_bundle_through_folder(store.get(), base / "bundle.pem", base / "certs"));
    EXPECT_EQ(verifies(store.get(), leaf.cert.get()), r.trusted);
  }
  std::filesystem::remove_all(base);
}

TEST(TrustBundleThroughFolder, LeavesABundleWithoutCertificatesToBeReadWhole) {
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("trust_bundle_empty_" + std::to_string(getpid()));
  std::filesystem::create_directories(base / "certs");
  // With no certificates this still creates the file, so the bundle exists and is empty rather
  // than absent.
  write_pem(base / "bundle.pem", {});
  store_ptr store(X509_STORE_new(), X509_STORE_free);
  EXPECT_FALSE(site::trust_bundle_through_folder(store.get(), base / "bundle.pem", base / "certs"));
  EXPECT_FALSE(
      site::trust_bundle_through_folder(store.get(), base / "bundle.pem", base / "nowhere"));
  std::filesystem::remove_all(base);
}

}  // namespace
