#pragma once

#include <openssl/x509_vfy.h>

#include <string>

namespace site {

// The folder of hashed certificate names most distributions keep beside
// their bundle (Debian, Ubuntu, Alpine, Arch, openSUSE).
extern const char* const hashed_system_folder;

// Makes the store trust the certificates of `bundle` without reading them all
// up front: an authority a chain needs is looked up by its subject's hash in
// `folder`, and taken when the bundle holds that very certificate; where the
// folder has none or one the bundle lacks, the whole bundle is read then. The
// store so trusts what the bundle holds and nothing else. False (the store
// unchanged) when the folder is missing or the bundle holds no PEM text; the
// caller then reads the bundle whole.
bool trust_bundle_through_folder(X509_STORE* store, const std::string& bundle,
                                 const std::string& folder);

}  // namespace site
