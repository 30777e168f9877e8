#pragma once

// Real programs for the proxy tests: a Debian tinyproxy and the development
// service, each started on a free loopback port with files written at test
// time, in the foreground as the test's own user, and stopped with the test.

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

// A child process with standard input from /dev/null and its output in a
// log file. The destructor stops it: SIGTERM, then SIGKILL after 5 s.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& arguments, const std::string& logFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running();
    void stop();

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
    // Waits (at most 15 s) until the log holds text.
    bool waitForLog(std::string_view text) const;
    void stop();

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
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
