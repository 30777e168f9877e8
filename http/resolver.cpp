#include "http/resolver.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace appcheck {
namespace {

using Clock = std::chrono::steady_clock;

// What the lookup thread and the waiting caller share. Whoever lets go last
// frees it, so a caller that gave up never pulls the state out from under a
// thread still inside getaddrinfo.
struct Lookup {
    Lookup(std::string hostName, std::uint16_t portNumber) : host(std::move(hostName)), port(portNumber) {}

    const std::string host;
    const std::uint16_t port;

    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;  // guarded by mutex, like the result below
    ResolveResult result;
};

bool literal(const std::string& host, std::uint16_t port, ResolvedAddress& out) {
    out = ResolvedAddress{};
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&out.address, &v4, sizeof v4);
        out.length = sizeof v4;
        return true;
    }
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&out.address, &v6, sizeof v6);
        out.length = sizeof v6;
        return true;
    }
    return false;
}

// Runs in the lookup thread; touches nothing but the shared state.
ResolveResult lookUp(const std::string& host, std::uint16_t port) {
    ResolveResult result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    if (status != 0) {
        result.error = HttpError::Resolve;
        // EAI_SYSTEM leaves the reason in errno, which is this thread's own.
        result.detail = status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status);
        return result;
    }
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) || entry->ai_addr == nullptr ||
            entry->ai_addrlen == 0 || entry->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        ResolvedAddress address;
        std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        result.addresses.push_back(address);
    }
    if (result.addresses.empty()) {
        result.error = HttpError::Resolve;
        result.detail = "no IPv4 or IPv6 address";
    }
    return result;
}

}  // namespace

ResolveResult resolveHost(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    ResolveResult result;
    if (host.empty() || host.find('\0') != std::string::npos) {
        // A NUL would make the resolver look up a shorter name than the one given.
        result.error = HttpError::Resolve;
        result.detail = "empty or malformed host name";
        return result;
    }
    ResolvedAddress address;
    if (literal(host, port, address)) {
        result.addresses.push_back(address);
        return result;
    }
    if (Clock::now() >= deadline) {
        result.error = HttpError::Timeout;
        result.detail = "no time left to look up " + host;
        return result;
    }

    // getaddrinfo cannot be cancelled or given a time limit, so it runs in a
    // detached thread that owns a share of the state. A thread blocked there
    // does not hold up exit().
    auto lookup = std::make_shared<Lookup>(host, port);
    try {
        std::thread([lookup] {
            ResolveResult found = lookUp(lookup->host, lookup->port);
            {
                const std::lock_guard<std::mutex> lock(lookup->mutex);
                lookup->result = std::move(found);
                lookup->done = true;
            }
            lookup->finished.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        result.error = HttpError::Resolve;
        result.detail = std::string("cannot start the lookup: ") + error.what();
        return result;
    }

    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->finished.wait_until(lock, deadline, [&] { return lookup->done; })) {
        result.error = HttpError::Timeout;
        result.detail = "no answer for " + host + " before the deadline";
        return result;
    }
    return std::move(lookup->result);
}

std::string describe(const ResolvedAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.family() == AF_INET && address.length >= sizeof(sockaddr_in)) {
        sockaddr_in v4{};
        std::memcpy(&v4, &address.address, sizeof v4);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    if (address.family() == AF_INET6 && address.length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &address.address, sizeof v6);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        std::string out = std::string("[") + text;
        if (v6.sin6_scope_id != 0) out += "%" + std::to_string(v6.sin6_scope_id);
        return out + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    return "(address of family " + std::to_string(address.family()) + ")";
}

}  // namespace appcheck
