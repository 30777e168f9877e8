#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "http/resolver.h"

namespace appcheck {

// Android's libc resolves no name itself: every getaddrinfo is a request to
// netd's DNS proxy on a local socket, which applies the device's own DNS
// settings (the active network's servers, private DNS, DNS64, VPNs, the
// hosts file). A program built for another libc reaches the same resolver
// by speaking that protocol:
//
//   request: "getaddrinfo <name> <service> <ai_flags> <ai_family>
//             <ai_socktype> <ai_protocol> <netid>" and a NUL; "^" stands for
//             a missing name or service, netid 0 for the default network
//   answer:  "222" NUL, then per address a 32-bit big-endian 1 followed by
//             ai_flags, ai_family, ai_socktype, ai_protocol (32-bit big
//             endian each), the address's length and bytes (a sockaddr in
//             the device's layout) and the canonical name's length and
//             bytes (NUL included, or length 0); a 32-bit 0 ends the list.
//   failure: "401" NUL, a 32-bit big-endian length (4) and getaddrinfo's
//             error in the device's byte order, in Android's numbering; or a
//             line of text ("501 ...") NUL-terminated, for a request refused.
constexpr const char* kDnsProxySocket = "/dev/socket/dnsproxyd";

// Android's numbers for getaddrinfo's errors (not glibc's), as the proxy
// sends them.
enum DnsProxyError : std::int32_t {
    kDnsProxyEaiAgain = 2,
    kDnsProxyEaiFail = 4,
    kDnsProxyEaiMemory = 6,
    kDnsProxyEaiNoData = 7,
    kDnsProxyEaiNoName = 8,
    kDnsProxyEaiSystem = 11,
    kDnsProxyTimeout = 255,  // the resolver's own: no name server answered in time
};

// "EAI_NODATA (7): no address associated with the name", for any value.
std::string dnsProxyErrorWords(std::int32_t code);

// The request for host's IPv4 and IPv6 addresses for TCP on the default
// network, NUL included; empty when host cannot be written in one (a blank,
// a quote, "^", a backslash, a control byte, or longer than a DNS name).
std::string dnsProxyRequest(std::string_view host);

// Reads one answer of the proxy as it arrives, in pieces of any size. Every
// length is checked against its bound before anything waits for the bytes
// it announces, and at most kMaxRecords records are read, so a hostile or
// broken peer can make it neither allocate nor wait for more than a few
// kilobytes. Only IPv4 and IPv6 addresses for TCP are kept, in the proxy's
// order (RFC 6724's, decided by the device), ports 0.
class DnsProxyAnswerReader {
public:
    enum class State { Reading, Done, Failed };

    static constexpr std::size_t kMaxRecords = 64;
    static constexpr std::size_t kMaxAddressBytes = sizeof(sockaddr_storage);
    static constexpr std::size_t kMaxCanonicalNameBytes = 1025;  // NI_MAXHOST, NUL included
    static constexpr std::size_t kMaxTextBytes = 512;

    // Takes the next bytes of the stream; bytes after the answer's end are
    // ignored.
    State take(const char* data, std::size_t size);
    // The stream ended: an answer still being read was cut short.
    State finish();

    State state() const { return state_; }
    // Done: at least one address. Failed: none, and failure() says why.
    const std::vector<ResolvedAddress>& addresses() const { return addresses_; }
    const std::string& failure() const { return failure_; }
    // The proxy's error code when it sent one (401), else 0.
    std::int32_t errorCode() const { return errorCode_; }
    std::size_t records() const { return records_; }

private:
    enum class Step { Code, Text, ErrorLength, ErrorValue, More, Record };
    // Each reads from the front of pending_ and returns the bytes it used,
    // 0 when it needs more (or ended the answer).
    std::size_t readCode();
    std::size_t readText();
    std::size_t readErrorLength();
    std::size_t readErrorValue();
    std::size_t readMore();
    std::size_t readRecord();
    void fail(std::string why);

    State state_ = State::Reading;
    Step step_ = Step::Code;
    std::string pending_;
    std::string code_;
    std::vector<ResolvedAddress> addresses_;
    std::string failure_;
    std::int32_t errorCode_ = 0;
    std::size_t records_ = 0;
};

// Asks the proxy listening at socketPath for host's addresses and reads its
// answer: ok with at least one address (ports 0), or Resolve saying why (no
// proxy there, not permitted, name unknown with the proxy's error in words,
// an answer cut short or malformed), or Timeout once limit has passed. A
// readable stopFd (optional, -1 for none) ends the wait at once, as
// Cancelled.
ResolveResult askDnsProxy(const std::string& socketPath, const std::string& host, std::chrono::milliseconds limit,
                          int stopFd = -1);

}  // namespace appcheck
