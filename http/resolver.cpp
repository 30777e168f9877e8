#include "http/resolver.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#if defined(__GLIBC__) && !defined(__ANDROID__)
#include <nss.h>
#endif

#include "http/trust_store.h"

namespace appcheck {
namespace {

using Clock = std::chrono::steady_clock;

// What the lookup thread and the waiting callers share. Whoever lets go last
// frees it, so a caller that gave up never pulls the state out from under a
// thread still inside getaddrinfo.
struct Lookup {
    explicit Lookup(std::string hostName) : host(std::move(hostName)) {}

    const std::string host;

    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;  // guarded by mutex, like the result below
    ResolveResult result;
};

// A lookup thread stays until getaddrinfo returns, which a resolver that
// never answers can make last long after every caller gave up. So a name
// has at most one lookup running, shared by whoever asks for it meanwhile,
// and past this many names in flight a caller fails at once instead of
// adding a thread to the pile.
constexpr std::size_t kMaxLookupsInFlight = 8;

struct RunningLookups {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Lookup>> byHost;
};

RunningLookups& runningLookups() {
    // Never destroyed: a detached lookup thread may still reach it while the
    // process exits.
    static RunningLookups* const running = new RunningLookups;
    return *running;
}

void setPort(ResolvedAddress& address, std::uint16_t port) {
    if (address.family() == AF_INET && address.length >= sizeof(sockaddr_in)) {
        sockaddr_in v4{};
        std::memcpy(&v4, &address.address, sizeof v4);
        v4.sin_port = htons(port);
        std::memcpy(&address.address, &v4, sizeof v4);
    } else if (address.family() == AF_INET6 && address.length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &address.address, sizeof v6);
        v6.sin6_port = htons(port);
        std::memcpy(&address.address, &v6, sizeof v6);
    }
}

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

// glibc takes its name servers from /etc/resolv.conf and, without one, asks
// 127.0.0.1:53. In Android's file layout (a glibc program started from adb
// shell) there is no such file and nobody on that port: the system resolver
// is reached only through Bionic. There names come from /etc/hosts alone
// (glibc's own "files" source, set once for the process) and a name not in
// it fails at once, saying why, instead of waiting for a name server that
// does not exist.
bool hostsFileOnly() {
#if defined(__GLIBC__) && !defined(__ANDROID__)
    static const bool only = [] {
        if (::access("/etc/resolv.conf", F_OK) == 0 || !androidFileLayout()) return false;
        return ::__nss_configure_lookup("hosts", "files") == 0;
    }();
    return only;
#else
    return false;
#endif
}

constexpr const char* kNoResolverConfiguration =
    "not in /etc/hosts, and there is no /etc/resolv.conf: this build for glibc cannot reach Android's resolver; "
    "put an address in the base URL, or use the Android (NDK) build";

// Runs in the lookup thread; touches nothing but the shared state.
ResolveResult lookUp(const std::string& host) {
    ResolveResult result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    // Port 0: the callers, who may want different ports, set their own.
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), "0", &hints, &found);
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    if (status != 0) {
        // EAI_SYSTEM leaves the reason in errno, which is this thread's own.
        std::string why = status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status);
        if (hostsFileOnly()) why += std::string(": ") + kNoResolverConfiguration;
        result.failure = TransportFailure(HttpError::Resolve, std::move(why));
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
        result.failure = TransportFailure(HttpError::Resolve, "no IPv4 or IPv6 address");
    }
    return result;
}

}  // namespace

ResolveResult resolveHost(const std::string& host, std::uint16_t port, Clock::time_point deadline, CancelSignal* cancel,
                          Environment& environment) {
    ResolveResult result;
    if (host.empty() || host.find('\0') != std::string::npos) {
        // A NUL would make the resolver look up a shorter name than the one given.
        result.failure = TransportFailure(HttpError::Resolve, "empty or malformed host name");
        return result;
    }
    ResolvedAddress address;
    if (literal(host, port, address)) {
        result.addresses.push_back(address);
        return result;
    }
    if (cancelled(cancel)) {
        result.failure = TransportFailure(HttpError::Cancelled, "before looking up the name");
        return result;
    }
    if (environment.steadyNow() >= deadline) {
        result.failure = TransportFailure(HttpError::Timeout, "no time left to look up " + host);
        return result;
    }

    // Decided here, before any lookup thread, for every one of them.
    static_cast<void>(hostsFileOnly());

    // getaddrinfo cannot be cancelled or given a time limit, so it runs in a
    // detached thread that owns a share of the state. A thread blocked there
    // does not hold up exit().
    std::shared_ptr<Lookup> lookup;
    {
        RunningLookups& running = runningLookups();
        const std::lock_guard<std::mutex> registry(running.mutex);
        const auto found = running.byHost.find(host);
        if (found != running.byHost.end()) {
            lookup = found->second;
        } else if (running.byHost.size() >= kMaxLookupsInFlight) {
            result.failure = TransportFailure(HttpError::Resolve,
                                              "not looking up " + host + ": " + std::to_string(running.byHost.size()) +
                                                  " earlier lookups are still waiting for the resolver");
            return result;
        } else {
            lookup = std::make_shared<Lookup>(host);
            try {
                std::thread([lookup] {
                    ResolveResult answer = lookUp(lookup->host);
                    {
                        const std::lock_guard<std::mutex> lock(lookup->mutex);
                        lookup->result = std::move(answer);
                        lookup->done = true;
                    }
                    lookup->finished.notify_all();
                    RunningLookups& running = runningLookups();
                    const std::lock_guard<std::mutex> registry(running.mutex);
                    const auto entry = running.byHost.find(lookup->host);
                    if (entry != running.byHost.end() && entry->second == lookup) running.byHost.erase(entry);
                }).detach();
            } catch (const std::system_error& error) {
                result.failure =
                    TransportFailure(HttpError::Resolve, std::string("cannot start the lookup: ") + error.what());
                return result;
            }
            running.byHost.emplace(host, lookup);
        }
    }

    // A cancel leaves the lookup as a deadline does.
    const CancelSignal::Watch watch(cancel, [lookup] {
        const std::lock_guard<std::mutex> held(lookup->mutex);
        lookup->finished.notify_all();
    });
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->finished.wait_until(lock, deadline, [&] { return lookup->done || cancelled(cancel); })) {
        result.failure = TransportFailure(HttpError::Timeout, "no answer for " + host + " before the deadline");
        return result;
    }
    if (!lookup->done) {
        result.failure = TransportFailure(HttpError::Cancelled, "looking up the name");
        return result;
    }
    // Shared with other callers: a copy, with this caller's port.
    result = lookup->result;
    for (ResolvedAddress& address : result.addresses) setPort(address, port);
    return result;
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
