#pragma once

#include <string>
#include <variant>
#include <vector>

namespace appcheck {

// Everything the development service can be told on its command line.
struct ServerOptions {
    std::string bindAddress;
    int port = 0;  // 0: any free port
    std::string keyFile;
    std::string appKey;
    std::string versionApiCode;
    std::string announcementApiCode;
    std::string latestVersion;
    std::string announcement;
    std::string announcementFile;  // replaces announcement when set
    std::string readyFile;         // receives the bound port once listening
    // Both set: HTTPS with this PEM certificate chain and private key.
    // Both empty: plain HTTP.
    std::string tlsCertFile;
    std::string tlsKeyFile;
    // How long a connection may stay silent (a request's bytes, a TLS
    // handshake, an idle kept connection) before the service drops it.
    int readTimeoutSeconds = 5;
    bool showHelp = false;
};

// Parses the arguments after the program name over the given defaults.
// Accepts "--flag VALUE" and "--flag=VALUE". --tls-cert and --tls-key are
// given together or not at all; --plain (or --no-tls) drops the TLS files of
// the defaults. Returns the options, or a one-line message naming the flag at
// fault.
std::variant<ServerOptions, std::string> parseServerOptions(const std::vector<std::string>& arguments,
                                                            ServerOptions defaults);

// The --help text, showing the given defaults.
std::string serverUsage(const ServerOptions& defaults);

}  // namespace appcheck
