#pragma once

#include <curl/curl.h>

// Makes the handle verify HTTPS servers against the platform's trusted
// certificate authorities: OpenSSL's default locations (which honour
// SSL_CERT_FILE and SSL_CERT_DIR) on POSIX, the system store on Windows.
// The store is read once per run and shared by every connection.
void use_trusted_authorities(CURL* handle);
