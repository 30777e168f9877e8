#pragma once

// Real programs for the proxy tests: Debian's tinyproxy and squid and the
// development service, each started on free loopback ports with files
// written at test time, in the foreground, and stopped with the test
// (tinyproxy.cpp and squid.cpp hold the proxies, for the programs that use
// them).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace appcheck::test {

std::string readFile(const std::string& path);

// A port of 127.0.0.1 that was free a moment ago; the caller retries if it
// is taken before its program binds it.
std::uint16_t freePort();
// Whether something accepts connections on 127.0.0.1:port.
bool accepts(std::uint16_t port);
// Waits (at most 20 s) until the file at path holds text occurrences times.
bool waitForText(const std::string& path, std::string_view text, int occurrences = 1);

// A child process with standard input from /dev/null and its output in a
// log file. The destructor stops it: SIGTERM, then SIGKILL after 5 s.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& arguments, const std::string& logFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running();
    // SIGTERM, then SIGKILL after 5 s.
    void stop();
    // SIGKILL at once, for a program whose orderly shutdown takes seconds.
    void kill();

private:
    pid_t pid_ = -1;
};

struct TinyproxyOptions {
    // BasicAuth: only [A-Za-z0-9._-] pass tinyproxy's configuration syntax.
    std::string user;
    std::string password;
    // Seconds of silence after which tinyproxy closes a connection, a
    // tunnel included.
    int idleTimeoutSeconds = 60;
};

// tinyproxy (the path from configure) listening on 127.0.0.1 on a free port.
// Throws std::runtime_error when it cannot be started.
class Tinyproxy {
public:
    explicit Tinyproxy(TinyproxyOptions options = {});
    ~Tinyproxy();

    std::uint16_t port() const { return port_; }
    // "http://[credentials@]127.0.0.1:<port>"; credentials as they go in a URL.
    std::string url(std::string_view credentials = {}) const;
    // What tinyproxy logged so far.
    std::string log() const { return readFile(dir_.file("tinyproxy.log")); }
    // Waits (at most 20 s) until the log holds text.
    bool waitForLog(std::string_view text) const;
    void stop();

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

struct SquidOptions {
    // The port CONNECT may reach besides 443, on every listening port but
    // the one with squid's default rules.
    std::uint16_t servicePort = 0;
    // The one user of the Basic and the Digest ports (any bytes in the
    // password but a line feed).
    std::string user;
    std::string password;
    // Seconds of silence after which squid ends a connection, a tunnel
    // included.
    int readTimeoutSeconds = 2;
};

// squid (the path from configure) listening on 127.0.0.1, on a free port for
// each rule set below, with a configuration, password files and logs in a
// directory of its own; as the test's user, or as squid's own when the test
// runs as root, which squid refuses to stay. Throws std::runtime_error when
// it cannot be started.
class Squid {
public:
    enum class Port {
        Open,          // CONNECT to 443 and to the service's port, no credentials
        Basic,         // the same with Basic credentials (basic_ncsa_auth)
        Digest,        // the same, offering Digest only (digest_file_auth)
        DefaultRules,  // squid's default rules: CONNECT to 443 only
    };

    explicit Squid(SquidOptions options);
    ~Squid();

    // "http://[credentials@]127.0.0.1:<port>"; credentials as they go in a URL.
    std::string url(Port port, std::string_view credentials = {}) const;
    std::string accessLog() const { return readFile(dir_.file("access.log")); }
    // What squid itself logged so far.
    std::string log() const { return readFile(dir_.file("cache.log")) + readFile(dir_.file("squid.out")); }
    // Waits (at most 20 s) until the access log holds text occurrences
    // times: squid logs a tunnel when it ends.
    bool waitForAccessLog(std::string_view text, int occurrences = 1) const {
        return waitForText(dir_.file("access.log"), text, occurrences);
    }

private:
    // squid names its shared memory segments after it: one per process.
    std::string serviceName_;
    TempDir dir_;
    std::uint16_t ports_[4] = {};
    std::unique_ptr<ChildProcess> process_;
};

// The development service (appcheck-devserver) on a free port of 127.0.0.1,
// with the tests' service key and settings (testSettings), over TLS with the
// given certificate and key, or plain when they are empty.
class DevService {
public:
    DevService(const std::string& certificatePem, const std::string& keyPem);
    ~DevService();

    std::uint16_t port() const { return port_; }

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace appcheck::test
