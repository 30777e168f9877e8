#pragma once

#include <string>

namespace appcheck {

// What a client needs to reach and trust one application service. The
// program's own values are fixed at build time (app/built_in_settings.h);
// tests build their own to point a request at a loopback service.
struct ServiceSettings {
    std::string baseUrl;              // "http://host[:port]", no trailing slash
    std::string appKey;               // 32 lowercase hex characters, never sent
    std::string publicKey;            // PEM SubjectPublicKeyInfo of the service's RSA key
    std::string announcementApiCode;  // 16 uppercase hex characters
    std::string versionApiCode;       // 16 uppercase hex characters
    std::string currentVersion;       // the program's own version
    // TLS trust for https:// base URLs. caCertificates: PEM text of the only
    // trusted CA certificates; empty means the platform's store.
    // pinnedKeys: "sha256//<base64>" hashes of the server's
    // SubjectPublicKeyInfo separated by ";"; empty means no pinning.
    std::string caCertificates;
    std::string pinnedKeys;
};

}  // namespace appcheck
