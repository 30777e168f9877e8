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
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http/dns_proxy.h"
#include "http/hosts_file.h"
#include "http/trust_store.h"
#include "http/unique_fd.h"

namespace appcheck {
namespace {

using Clock = std::chrono::steady_clock;

// What the lookup thread and the waiting callers share. Whoever lets go last
// frees it, so a caller that gave up never pulls the state out from under a
// thread still inside getaddrinfo.
struct Lookup {
    Lookup(std::string registryKey, std::string hostName, NameSources nameSources)
        : key(std::move(registryKey)), host(std::move(hostName)), sources(std::move(nameSources)) {}

    const std::string key;
    const std::string host;
    const NameSources sources;
    // A question to the DNS proxy can be dropped: readable once no caller
    // waits any longer, which ends the thread's wait at once.
    UniqueFd abandoned;

    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;  // guarded by mutex, like the result and the count below
    ResolveResult result;
    std::size_t waiters = 0;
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

constexpr const char* kResolverConfiguration = "/etc/resolv.conf";
constexpr const char* kHostsFile = "/etc/hosts";

// Once every caller has gone, the thread is woken; this only bounds a proxy
// that a caller with a far deadline waits for.
constexpr std::chrono::minutes kDnsProxyLookupLimit{10};

#ifndef __ANDROID__
bool exists(const char* path) {
    struct stat status {};
    return ::stat(path, &status) == 0;
}
#endif

std::string noResolverReason(const NameSources& sources) {
    return "not in " + sources.hostsFile + ", and there is neither " + sources.resolverConfiguration +
           " nor Android's DNS proxy (" + kDnsProxySocket +
           "): put an address in the base URL, or the name in the hosts file";
}

// Runs in the lookup thread; touches nothing but the shared state.
ResolveResult lookUpSystem(const std::string& host) {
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

ResolveResult lookUp(const Lookup& lookup) {
    if (lookup.sources.kind == NameSources::Kind::DnsProxy) {
        return askDnsProxy(lookup.sources.proxySocket, lookup.host, kDnsProxyLookupLimit, lookup.abandoned.get());
    }
    return lookUpSystem(lookup.host);
}

}  // namespace

NameSources platformNameSources() {
    NameSources sources;
    sources.proxySocket = kDnsProxySocket;
    sources.hostsFile = kHostsFile;
    sources.resolverConfiguration = kResolverConfiguration;
#ifndef __ANDROID__
    // Android's own libc asks the proxy itself.
    if (!exists(kResolverConfiguration)) {
        if (exists(kDnsProxySocket)) {
            sources.kind = NameSources::Kind::DnsProxy;
        } else if (androidFileLayout()) {
            sources.kind = NameSources::Kind::HostsFile;
        }
    }
#endif
    return sources;
}

ResolveResult resolveHost(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                          Environment& environment, CancelSignal* cancel) {
    return resolveHostWith(platformNameSources(), host, port, deadline, environment, cancel);
}

ResolveResult resolveHostWith(const NameSources& sources, const std::string& host, std::uint16_t port,
                              Clock::time_point deadline, Environment& environment, CancelSignal* cancel) {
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

    if (sources.kind == NameSources::Kind::HostsFile) {
        // A file of the device's: read at once, nothing to wait for.
        result.addresses = lookUpHostsFile(sources.hostsFile, host);
        if (result.addresses.empty()) {
            result.failure = TransportFailure(HttpError::Resolve, host + ": " + noResolverReason(sources));
        }
        for (ResolvedAddress& found : result.addresses) setPort(found, port);
        return result;
    }

    // getaddrinfo cannot be cancelled or given a time limit, so it runs in a
    // detached thread that owns a share of the state. A thread blocked there
    // does not hold up exit(). A question to the DNS proxy runs the same
    // way, so that both share one bound of lookups in flight.
    const bool proxy = sources.kind == NameSources::Kind::DnsProxy;
    const std::string key = proxy ? sources.proxySocket + " " + host : host;
    std::shared_ptr<Lookup> lookup;
    {
        RunningLookups& running = runningLookups();
        const std::lock_guard<std::mutex> registry(running.mutex);
        const auto found = running.byHost.find(key);
        if (found != running.byHost.end()) {
            lookup = found->second;
        } else if (running.byHost.size() >= kMaxLookupsInFlight) {
            result.failure = TransportFailure(HttpError::Resolve,
                                              "not looking up " + host + ": " + std::to_string(running.byHost.size()) +
                                                  " earlier lookups are still waiting for the resolver");
            return result;
        } else {
            lookup = std::make_shared<Lookup>(key, host, sources);
            if (proxy) {
                lookup->abandoned.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
                if (!lookup->abandoned) {
                    result.failure = TransportFailure(
                        HttpError::Resolve, std::string("cannot start the lookup: eventfd: ") + std::strerror(errno));
                    return result;
                }
            }
            try {
                std::thread([lookup] {
                    ResolveResult answer = lookUp(*lookup);
                    {
                        const std::lock_guard<std::mutex> lock(lookup->mutex);
                        lookup->result = std::move(answer);
                        lookup->done = true;
                    }
                    lookup->finished.notify_all();
                    RunningLookups& running = runningLookups();
                    const std::lock_guard<std::mutex> registry(running.mutex);
                    const auto entry = running.byHost.find(lookup->key);
                    if (entry != running.byHost.end() && entry->second == lookup) running.byHost.erase(entry);
                }).detach();
            } catch (const std::system_error& error) {
                result.failure =
                    TransportFailure(HttpError::Resolve, std::string("cannot start the lookup: ") + error.what());
                return result;
            }
            running.byHost.emplace(key, lookup);
        }
        const std::lock_guard<std::mutex> held(lookup->mutex);
        ++lookup->waiters;
    }

    // A cancel leaves the lookup as a deadline does.
    const CancelSignal::Watch watch(cancel, [lookup] {
        const std::lock_guard<std::mutex> held(lookup->mutex);
        lookup->finished.notify_all();
    });
    std::unique_lock<std::mutex> lock(lookup->mutex);
    const bool ended = lookup->finished.wait_until(lock, deadline, [&] { return lookup->done || cancelled(cancel); });
    if (!ended || !lookup->done) {
        result.failure = !ended ? TransportFailure(HttpError::Timeout, "no answer for " + host + " before the deadline")
                                : TransportFailure(HttpError::Cancelled, "looking up the name");
        lock.unlock();
        // The last caller to give up on a question to the proxy drops it: the
        // name leaves the lookups in flight now (the next caller asks anew)
        // and the thread ends at once. A getaddrinfo thread cannot be
        // stopped, so its name stays in flight until it returns.
        RunningLookups& running = runningLookups();
        const std::lock_guard<std::mutex> registry(running.mutex);
        const std::lock_guard<std::mutex> held(lookup->mutex);
        if (--lookup->waiters == 0 && !lookup->done && lookup->abandoned) {
            const auto entry = running.byHost.find(lookup->key);
            if (entry != running.byHost.end() && entry->second == lookup) running.byHost.erase(entry);
            const std::uint64_t one = 1;
            static_cast<void>(::write(lookup->abandoned.get(), &one, sizeof one));
        }
        return result;
    }
    --lookup->waiters;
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
