#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "http/cancel.h"
#include "http/http_error.h"
#include "primitives/environment.h"

namespace appcheck {

// One address to connect to, port included, ready for connect().
struct ResolvedAddress {
    sockaddr_storage address{};
    socklen_t length = 0;

    int family() const { return address.ss_family; }
};

struct ResolveResult {
    std::vector<ResolvedAddress> addresses;  // in the resolver's order of preference
    // ok, Resolve, Timeout or Cancelled; the detail says why (gai_strerror
    // and such).
    TransportFailure failure;
};

// Resolves host (a name, an IPv4 literal or an IPv6 literal without brackets)
// for a TCP connection to port, IPv4 and IPv6 alike.
//
// Literals are converted on the spot and never reach the resolver. A name is
// looked up (getaddrinfo, or Android's DNS proxy) in a thread of its own, and
// the caller waits for it at most until deadline: a lookup still running
// then is abandoned (a getaddrinfo thread finishes on its own and frees what
// it used; a question to the DNS proxy is dropped as soon as no caller waits
// for it) and the result is Timeout; a cancel through cancel (optional) ends
// the wait the same way, with Cancelled. A name whose lookup is still running is not looked up again:
// the caller waits for the running one. Past a few names in flight (a
// resolver that answers nothing) a caller fails at once with Resolve and a
// reason that says so, rather than leave one more thread behind. The
// addresses keep the resolver's order (getaddrinfo's or the proxy's), which already follows the destination
// address selection of RFC 6724.
//
// No AI_ADDRCONFIG: glibc leaves loopback addresses out of that check, so a
// host whose only IPv6 address is ::1 would never get an IPv6 answer, not
// even for "localhost" or a name mapped to ::1. An address of a family the
// host cannot reach fails its connect at once instead, and the connector goes
// on to the next one.
// The deadline is read on environment's steady clock.
//
// Where names come from is decided at each lookup from the file system (see
// NameSources): the system's getaddrinfo, or, in Android's file layout,
// Android's DNS proxy or the hosts file alone. Nothing of the process's own
// resolver configuration is changed.
ResolveResult resolveHost(const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
                          Environment& environment, CancelSignal* cancel = nullptr);

// Where a name is looked up.
struct NameSources {
    enum class Kind {
        System,    // getaddrinfo: /etc/resolv.conf, /etc/hosts, nsswitch.conf
        DnsProxy,  // Android's DNS proxy at proxySocket (http/dns_proxy.h)
        HostsFile  // hostsFile alone, then a reason saying there is no resolver
    };
    Kind kind = Kind::System;
    std::string proxySocket;
    std::string hostsFile;
    std::string resolverConfiguration;  // named in the HostsFile reason
};

// A program built for glibc started on Android (the static AArch64 one,
// from adb shell) finds no /etc/resolv.conf: glibc would then ask
// 127.0.0.1:53, where nobody answers. There the device's resolver is the
// DNS proxy of Android's libc, when its socket exists; where not even that
// exists in Android's layout, the hosts file is all there is.
NameSources platformNameSources();

// resolveHost with the sources given (the tests' stand-ins).
ResolveResult resolveHostWith(const NameSources& sources, const std::string& host, std::uint16_t port,
                              std::chrono::steady_clock::time_point deadline, Environment& environment,
                              CancelSignal* cancel = nullptr);

// "127.0.0.1:443" or "[::1]:443", for messages.
std::string describe(const ResolvedAddress& address);

}  // namespace appcheck
