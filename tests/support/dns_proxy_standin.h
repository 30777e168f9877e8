#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/unique_fd.h"

namespace appcheck::test {

// A stand-in for Android's DNS proxy (netd's dnsproxyd), written from the
// protocol's description in http/dns_proxy.h: it listens on a local socket,
// takes "getaddrinfo" requests and answers from a table of its own, and can
// misbehave on demand, per name. Each entry is "name=what", what being:
//   a list of addresses, "2001:db8::1,192.0.2.7": one record each, SOCK_STREAM
//     and TCP, ports 0, the name as canonical name of the first
//   "eai:N"   the failure 401 with error N (a name missing from the table: 7)
//   "refuse"  a text refusal, "501 ...", as for a request it cannot parse
//   "code"    a code that is neither answer nor failure ("200" NUL)
//   "stall"   nothing at all, until the client goes
//   "cut"     "222", a record's first fields, then the connection closed
//   "huge"    "222" and a record announcing a 2 GiB address, then silence
//   "flood"   "222" and records without end, until the client goes
// A request that is not the one expected (8 words, numbers where numbers
// go) is refused as netd refuses it.
class DnsProxyStandIn {
public:
    // Starts listening at socketPath (an existing file there is replaced).
    // Throws std::runtime_error when it cannot.
    DnsProxyStandIn(std::string socketPath, const std::vector<std::string>& table);
    ~DnsProxyStandIn();
    DnsProxyStandIn(const DnsProxyStandIn&) = delete;
    DnsProxyStandIn& operator=(const DnsProxyStandIn&) = delete;

    // Every request received, without its NUL, in order.
    std::vector<std::string> requests() const;
    // Connections taken.
    std::size_t connections() const { return connections_.load(); }
    // Stalls, floods and silences that ended because the client went away.
    std::size_t clientsGone() const { return clientsGone_.load(); }
    // Connections still being served: a stall or silence stays open until
    // its client goes.
    std::size_t open() const { return open_.load(); }

    // Called with each request as it arrives (the program's log), from the
    // connection's thread.
    void onRequest(std::function<void(const std::string&)> observer);

private:
    void acceptLoop();
    void serve(UniqueFd client);
    // Waits until the client closes or the stand-in stops; true when the
    // client went.
    bool waitForClient(int client);

    const std::string path_;
    std::map<std::string, std::string> table_;
    UniqueFd listener_;
    UniqueFd stop_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::function<void(const std::string&)> observer_;
    std::vector<std::thread> handlers_;
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> clientsGone_{0};
    std::atomic<std::size_t> open_{0};
    std::thread acceptor_;
};

}  // namespace appcheck::test
