#pragma once

// The development service's secrets and certificates, made in the build
// tree by the configure step when the built-in settings leave them to it.
// Each file is made when it is missing (a certificate also when it ends
// within a day); a file already there is kept, so that a reconfigure changes
// nothing the build or a running service holds. Keys are written owner-only.

#include <string>

#include "primitives/result.h"

namespace appcheck::development {

// A CA (dev-ca.pem, dev-ca-key.pem) and a server certificate it issued for
// 127.0.0.1, ::1 and localhost (server.pem, server-key.pem), EC P-256. A new
// CA brings a new server certificate.
Result<Done> makeTlsFiles(const std::string& directory);

// The RSA key pair the development service signs its answers with
// (private.pem, PKCS #8; public.pem, SubjectPublicKeyInfo).
Result<Done> makeSigningKey(const std::string& directory);

// The app key: 16 random bytes as 32 lowercase hex digits (app_key.txt).
Result<Done> makeAppKey(const std::string& directory);

}  // namespace appcheck::development
