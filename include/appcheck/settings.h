#pragma once

#include <chrono>
#include <string>

namespace appcheck {

// What a client needs to reach and trust one application service. An
// application fills one at run time (from its own configuration, or values
// fixed when it was built) and makes a Client from it.
struct Settings {
    std::string baseUrl;              // "http[s]://host[:port]", no trailing slash
    std::string appKey;               // 32 lowercase hex characters; signs requests, never sent
    std::string publicKey;            // PEM SubjectPublicKeyInfo of the service's RSA key
    std::string versionApiCode;       // 16 uppercase hex characters
    std::string announcementApiCode;  // 16 uppercase hex characters
    std::string currentVersion;       // the application's own version
    // TLS trust for https:// base URLs. caCertificates: PEM text of the only
    // trusted CA certificates; empty means the platform's store.
    // pinnedKeys: "sha256//<base64>" hashes of the server's
    // SubjectPublicKeyInfo separated by ";"; empty means no pinning.
    std::string caCertificates;
    std::string pinnedKeys;
    // One deadline for each exchange: resolving, connecting, the TLS
    // handshake, sending and every receive.
    std::chrono::milliseconds timeout{30000};
    // A forward proxy for every exchange, "http://[user:password@]host[:port]"
    // (port 1080 when left out, as curl; user and password percent-encoded,
    // sent as Basic Proxy-Authorization). http:// base URLs go to it in the
    // absolute form; https:// ones through a CONNECT tunnel, in which TLS
    // runs with the service itself. Empty: straight to the service.
    std::string proxy;
};

}  // namespace appcheck
