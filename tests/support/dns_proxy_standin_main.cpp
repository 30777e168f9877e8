// appcheck-dns-proxy-standin SOCKET READY_FILE LOG_FILE [name=what...]
//
// The DNS proxy stand-in (dns_proxy_standin.h) as a program of its own, for
// the end-to-end tests: listens at SOCKET, writes READY_FILE once it does,
// appends each request it receives to LOG_FILE as one line, and runs until
// SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/dns_proxy_standin.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SOCKET READY_FILE LOG_FILE [name=what...]\n", argv[0]);
        return 2;
    }
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    // Blocked before any thread starts, so only sigwait below takes them.
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    try {
        appcheck::test::DnsProxyStandIn standIn(argv[1], std::vector<std::string>(argv + 4, argv + argc));
        std::mutex logMutex;
        std::ofstream log(argv[3], std::ios::app);
        standIn.onRequest([&](const std::string& request) {
            const std::lock_guard<std::mutex> lock(logMutex);
            log << request << std::endl;
        });
        std::ofstream(argv[2]) << "ready\n";
        int signal = 0;
        sigwait(&stopping, &signal);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
    return 0;
}
