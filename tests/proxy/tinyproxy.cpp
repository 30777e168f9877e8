/*
 * Runs a real tinyproxy on one loopback port for the proxy tests. The constructor writes a
 * configuration, starts the process and returns once the port accepts a connection, or throws
 * after five failed attempts. url() and waitForLog() then work with the port and log file of the
 * attempt that succeeded.
 */
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/proxy/processes.h"

namespace appcheck::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Tinyproxy::Tinyproxy(TinyproxyOptions options) {
    // Another program may take the port between the probe and the bind:
    // then a new port, a few times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freePort();
        std::string config = "Port " + std::to_string(port_) +
                             "\nListen 127.0.0.1\nMaxClients 32\nLogLevel Info\nTimeout " +
                             std::to_string(options.idleTimeoutSeconds) + "\n";
        // Without a user no BasicAuth line is written, and the proxy asks for no login.
        if (!options.user.empty()) config += "BasicAuth " + options.user + " " + options.password + "\n";
        const std::string path = dir_.write("tinyproxy.conf", config);
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{APPCHECK_TINYPROXY, "-d", "-c", path},
                                                  dir_.file("tinyproxy.log"));
        // Each attempt has its own 10 seconds, cut short if the process exits.
        const auto giveUp = Clock::now() + 10s;
        while (Clock::now() < giveUp && process_->running()) {
            if (accepts(port_)) return;
            std::this_thread::sleep_for(20ms);
        }
        // Ends a process that runs but does not accept, before the next attempt rewrites the same
        // configuration file.
        process_->stop();
    }
    throw std::runtime_error("tinyproxy did not start: " + log());
}

Tinyproxy::~Tinyproxy() { stop(); }

// process_ stays set afterwards, so a test that stops the proxy itself is followed by a second
// ChildProcess::stop from the destructor.
void Tinyproxy::stop() {
    if (process_) process_->stop();
}

std::string Tinyproxy::url(std::string_view credentials) const {
    std::string text = "http://";
    if (!credentials.empty()) text.append(credentials).append("@");
    return text + "127.0.0.1:" + std::to_string(port_);
}

bool Tinyproxy::waitForLog(std::string_view text) const { return waitForText(dir_.file("tinyproxy.log"), text); }

}  // namespace appcheck::test
