/*
 * Resolves a host name by asking Android's DNS proxy over a local socket. askDnsProxy builds one
 * NUL-terminated request line, sends it, and feeds whatever each receive brings to a
 * DnsProxyAnswerReader until that leaves its Reading state. The reader is a state machine over a
 * byte buffer: a result code leads to a refusal's text, to an error code, or to a list of records,
 * each announced by a marker. Its outcome does not depend on how the stream is cut into pieces.
 * One deadline and one stop descriptor govern every wait of the exchange.
 */
#include "http/dns_proxy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>

#include "http/unique_fd.h"
#include "primitives/bounded_text.h"

namespace appcheck {
namespace {

using Clock = std::chrono::steady_clock;

// Goes through unsigned char so that a byte of 0x80 or more is not sign-extended into the higher
// bits; the bytes 00 00 01 02 give 258.
std::uint32_t bigEndian32(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Bytes that FrameworkListener, which splits the request at blanks, would
// read as quoting or escaping, and "^", which stands for an empty argument.
bool writableInRequest(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        // The range up to 0x20 also covers NUL, which would end the request early, and the blank,
        // which would shift the arguments after the name.
        if (byte <= 0x20 || byte == 0x7f || c == '^' || c == '\'' || c == '"' || c == '\\') return false;
    }
    return true;
}

}  // namespace

// Every case sets both name and words, and default returns by itself, so neither pointer is null
// at the last line. Code 5 gives "EAI_FAMILY (5): address family not supported". A new case must
// set both.
std::string dnsProxyErrorWords(std::int32_t code) {
    const char* name = nullptr;
    const char* words = nullptr;
    switch (code) {
        case 1: name = "EAI_ADDRFAMILY", words = "address family for the name not supported"; break;
        case kDnsProxyEaiAgain: name = "EAI_AGAIN", words = "temporary failure in name resolution"; break;
        case 3: name = "EAI_BADFLAGS", words = "invalid flags in the request"; break;
        case kDnsProxyEaiFail:
            name = "EAI_FAIL",
            words = "non-recoverable failure in name resolution (or networking blocked for this user)";
            break;
        case 5: name = "EAI_FAMILY", words = "address family not supported"; break;
        case kDnsProxyEaiMemory:
            name = "EAI_MEMORY", words = "out of memory, or too many lookups of this user at once";
            break;
        case kDnsProxyEaiNoData: name = "EAI_NODATA", words = "no address associated with the name"; break;
        case kDnsProxyEaiNoName: name = "EAI_NONAME", words = "name not known"; break;
        case 9: name = "EAI_SERVICE", words = "service not supported"; break;
        case 10: name = "EAI_SOCKTYPE", words = "socket type not supported"; break;
        case kDnsProxyEaiSystem:
            name = "EAI_SYSTEM", words = "system error, or the name refused by the device's policy";
            break;
        case 12: name = "EAI_BADHINTS", words = "invalid hints in the request"; break;
        case 13: name = "EAI_PROTOCOL", words = "protocol not supported"; break;
        case 14: name = "EAI_OVERFLOW", words = "argument buffer overflow"; break;
        case kDnsProxyTimeout: name = "timeout", words = "no name server answered in time"; break;
        default: return "error " + std::to_string(code) + " (not one Android's resolver defines)";
    }
    return std::string(name) + " (" + std::to_string(code) + "): " + words;
}

// Gives an empty string for a name that cannot be written, which the caller must test before
// sending. With Linux's constants, example.com becomes "getaddrinfo example.com ^ 0 0 1 6 0" and a
// NUL.
std::string dnsProxyRequest(std::string_view host) {
    if (!writableInRequest(host)) return {};
    // No flags (AI_ADDRCONFIG would hide ::1, as in resolver.h), AF_UNSPEC,
    // SOCK_STREAM, IPPROTO_TCP, no service (the caller sets the port), netid
    // 0 (NETID_UNSET): the device's default network, as Android's libc sends
    // for a process that chose none.
    std::string request = "getaddrinfo ";
    request.append(host);
    request += " ^ 0 " + std::to_string(AF_UNSPEC) + " " + std::to_string(SOCK_STREAM) + " " +
               std::to_string(IPPROTO_TCP) + " 0";
    // The NUL is part of what is sent, so it is added to the string's own size; the terminator
    // behind c_str() would not be counted.
    request.push_back('\0');
    return request;
}

// Failed is final: take() and finish() return at once afterwards. The addresses gathered so far
// are dropped, so a list that breaks off halfway never passes for a short one. Callers build why
// before pending_ is cleared here, so it may quote from pending_.
void DnsProxyAnswerReader::fail(std::string why) {
    state_ = State::Failed;
    failure_ = std::move(why);
    addresses_.clear();
    pending_.clear();
}

// Each read function looks at the front of pending_ and returns how many bytes it consumed. It
// returns 0 when it needs more bytes or has ended the reading.
DnsProxyAnswerReader::State DnsProxyAnswerReader::take(const char* data, std::size_t size) {
    if (state_ != State::Reading) return state_;
    pending_.append(data, size);
    // Each step consumes a bounded unit from the front; what is left waits
    // for the next bytes, so pending_ never holds more than one unit and one
    // receive.
    for (;;) {
        std::size_t used = 0;
        switch (step_) {
            case Step::Code: used = readCode(); break;
            case Step::Text: used = readText(); break;
            case Step::ErrorLength: used = readErrorLength(); break;
            case Step::ErrorValue: used = readErrorValue(); break;
            case Step::More: used = readMore(); break;
            case Step::Record: used = readRecord(); break;
        }
        // Both meanings of 0 must leave the loop: with nothing consumed, the same step would see
        // the same bytes again and spin.
        if (state_ != State::Reading || used == 0) return state_;
        pending_.erase(0, used);
    }
}

// For the end of the stream. The answer carries its own end, so a reader still in Reading when the
// proxy closes has been cut short, even if it already holds addresses.
DnsProxyAnswerReader::State DnsProxyAnswerReader::finish() {
    if (state_ != State::Reading) return state_;
    std::string where;
    switch (step_) {
        case Step::Code: where = "before its result code was complete"; break;
        case Step::Text: where = "inside its refusal's text"; break;
        case Step::ErrorLength:
        case Step::ErrorValue: where = "inside its error code"; break;
        case Step::More:
        case Step::Record: where = "after " + std::to_string(records_) + " records, before the end of the list"; break;
    }
    fail("the DNS proxy's answer was cut short " + where);
    return state_;
}

// Takes three digits and a separator. A blank after any code means a refusal in words ("500 "
// leads to Text), while a NUL means binary data follows ("222" and a NUL lead to More).
std::size_t DnsProxyAnswerReader::readCode() {
    if (pending_.size() < 4) return 0;
    for (int i = 0; i < 3; ++i) {
        if (pending_[i] < '0' || pending_[i] > '9') {
            fail("the DNS proxy's answer starts with no result code: " + quoted(pending_.substr(0, 4)));
            return 0;
        }
    }
    code_ = pending_.substr(0, 3);
    if (pending_[3] == ' ') {
        step_ = Step::Text;
        return 4;
    }
    if (pending_[3] != '\0') {
        fail("the DNS proxy's result code is followed by " + quoted(pending_.substr(3, 1)) + ", not a NUL");
        return 0;
    }
    if (code_ == "222") {
        step_ = Step::More;
    } else if (code_ == "401") {
        step_ = Step::ErrorLength;
    } else {
        fail("the DNS proxy answered with code " + code_ + ", neither an answer (222) nor a failure (401)");
        return 0;
    }
    return 4;
}

// Consumes nothing: the text stays in pending_ until its NUL arrives or it grows too long, and
// both end in Failed. A text of exactly kMaxTextBytes is still quoted, as its NUL then stands at
// that index.
std::size_t DnsProxyAnswerReader::readText() {
    // Judged on the first kMaxTextBytes and the byte after them alone, so
    // that how the stream is cut changes nothing.
    const std::size_t end = pending_.find('\0');
    if (end != std::string::npos && end <= kMaxTextBytes) {
        fail("the DNS proxy refused the request: " + code_ + " " +
             quoted(std::string_view(pending_).substr(0, end), 100));
    } else if (pending_.size() > kMaxTextBytes) {
        fail("the DNS proxy refused the request with code " + code_ + " and text longer than " +
             std::to_string(kMaxTextBytes) + " bytes");
    }
    return 0;
}

std::size_t DnsProxyAnswerReader::readErrorLength() {
    if (pending_.size() < 4) return 0;
    const std::uint32_t length = bigEndian32(pending_.data());
    // The value that follows is copied into a std::int32_t, so no other length can be read.
    if (length != sizeof(std::int32_t)) {
        fail("the DNS proxy's failure announces " + std::to_string(length) + " bytes for its error code, not 4");
        return 0;
    }
    step_ = Step::ErrorValue;
    return 4;
}

std::size_t DnsProxyAnswerReader::readErrorValue() {
    if (pending_.size() < 4) return 0;
    // Written by the proxy straight from memory: the device's byte order,
    // which is this program's own (both run on the same processor).
    std::int32_t code = 0;
    // Unlike the length before it, this is not big-endian: on a little-endian device the length
    // arrives as 00 00 00 04, but the value 7 as 07 00 00 00.
    std::memcpy(&code, pending_.data(), sizeof code);
    errorCode_ = code;
    fail("the DNS proxy could not resolve the name: " + dnsProxyErrorWords(code));
    return 0;
}

// A marker stands before every record and after the last: 1 means a record follows, 0 ends the
// list. Two records thus arrive as 1, record, 1, record, 0.
std::size_t DnsProxyAnswerReader::readMore() {
    if (pending_.size() < 4) return 0;
    const std::uint32_t more = bigEndian32(pending_.data());
    if (more == 0) {
        // records_ counts what was sent and addresses_ what was kept, so a list of nothing but
        // unusable records fails here and the message still tells how many came.
        if (addresses_.empty()) {
            fail("the DNS proxy answered with no IPv4 or IPv6 address for TCP (" + std::to_string(records_) +
                 " records)");
        } else {
            state_ = State::Done;
            pending_.clear();
        }
        return 0;
    }
    if (more != 1) {
        fail("the DNS proxy's list of records holds " + std::to_string(more) + " where 1 or 0 belongs");
        return 0;
    }
    // Tested only once another record is announced, so exactly kMaxRecords records followed by 0
    // are accepted.
    if (records_ == kMaxRecords) {
        fail("the DNS proxy sent more than " + std::to_string(kMaxRecords) + " records");
        return 0;
    }
    step_ = Step::Record;
    return 4;
}

// Consumes a record whole or not at all: until its last byte is in, it returns 0 and starts over
// from the front on the next call. An IPv4 record without a canonical name takes 20 + 16 + 4 + 0 =
// 40 bytes after its marker.
std::size_t DnsProxyAnswerReader::readRecord() {
    // ai_flags, ai_family, ai_socktype, ai_protocol, then the address's length.
    constexpr std::size_t kFixed = std::size_t{5} * 4;
    if (pending_.size() < kFixed) return 0;
    const char* fields = pending_.data();
    const auto family = static_cast<std::int32_t>(bigEndian32(fields + 4));
    const auto socketType = static_cast<std::int32_t>(bigEndian32(fields + 8));
    const auto protocol = static_cast<std::int32_t>(bigEndian32(fields + 12));
    const std::uint32_t addressLength = bigEndian32(fields + 16);
    const std::string record = "record " + std::to_string(records_ + 1);
    // Each announced length is checked before it enters a sum or a wait. A length near 2^32 could
    // otherwise wrap the sum where size_t has 32 bits, or keep the reader collecting bytes without
    // a bound.
    if (addressLength > kMaxAddressBytes) {
        fail("the DNS proxy's " + record + " announces an address of " + std::to_string(addressLength) +
             " bytes (at most " + std::to_string(kMaxAddressBytes) + ")");
        return 0;
    }
    if (pending_.size() < kFixed + addressLength + 4) return 0;
    const std::uint32_t nameLength = bigEndian32(fields + kFixed + addressLength);
    if (nameLength > kMaxCanonicalNameBytes) {
        fail("the DNS proxy's " + record + " announces a canonical name of " + std::to_string(nameLength) +
             " bytes (at most " + std::to_string(kMaxCanonicalNameBytes) + ")");
        return 0;
    }
    const std::size_t total = kFixed + addressLength + 4 + nameLength;
    if (pending_.size() < total) return 0;
    // The announced length includes the NUL. The name itself is not kept; it is checked and
    // stepped over.
    if (nameLength > 0 && pending_[total - 1] != '\0') {
        fail("the DNS proxy's " + record + " has a canonical name without its NUL");
        return 0;
    }

    const char* address = fields + kFixed;
    sa_family_t addressFamily = AF_UNSPEC;
    // The address is a raw sockaddr, whose family is in the device's byte order, unlike the
    // big-endian field before it. memcpy is used because the bytes in pending_ need not be
    // aligned; an address too short to hold a family leaves AF_UNSPEC.
    if (addressLength >= sizeof addressFamily) std::memcpy(&addressFamily, address, sizeof addressFamily);
    const std::size_t expected = family == AF_INET    ? sizeof(sockaddr_in)
                                 : family == AF_INET6 ? sizeof(sockaddr_in6)
                                                      : 0;
    // For IPv4 and IPv6 both statements of the family and the size must agree, so the copy below
    // is exactly one sockaddr_in or sockaddr_in6. Other families have expected 0 and are passed
    // over without an error.
    if (expected != 0 && (addressLength != expected || addressFamily != family)) {
        fail("the DNS proxy's " + record + " holds an address of family " + std::to_string(addressFamily) + " and " +
             std::to_string(addressLength) + " bytes for family " + std::to_string(family));
        return 0;
    }
    // Counted before the filter below, so skipped records also use up kMaxRecords.
    ++records_;
    // Other families, and datagram or raw records a proxy sends unasked, are
    // of no use for a TCP connection.
    const bool stream = (socketType == SOCK_STREAM || socketType == 0) && (protocol == IPPROTO_TCP || protocol == 0);
    if (expected != 0 && stream) {
        ResolvedAddress kept;
        std::memcpy(&kept.address, address, addressLength);
        kept.length = static_cast<socklen_t>(addressLength);
        addresses_.push_back(kept);
    }
    step_ = Step::More;
    return total;
}

namespace {

// What a user can do about each way of not reaching the proxy.
std::string connectFailure(const std::string& path, int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return "no DNS proxy at " + path + " (" + std::strerror(error) + ")";
        case EACCES:
        case EPERM:
            return "not permitted to use Android's DNS proxy at " + path + " (" + std::strerror(error) +
                   "): this user lacks the network permission; run the program from adb shell, or as a user in "
                   "the group inet";
        case ECONNREFUSED:
            return "Android's DNS proxy at " + path + " refuses connections (" + std::strerror(error) +
                   "): is netd running?";
        // On Linux a non-blocking connect to a Unix socket whose backlog is full gives EAGAIN, not
        // EINPROGRESS.
        case EAGAIN: return "Android's DNS proxy at " + path + " accepts no more connections for now";
        default: return "cannot connect to Android's DNS proxy at " + path + ": " + std::strerror(error);
    }
}

}  // namespace

// Runs the whole exchange on the calling thread and returns either addresses or a failure, never
// both. limit covers connecting, sending and receiving together, and a negative stopFd means no
// way to stop early, as poll ignores such an entry.
ResolveResult askDnsProxy(const std::string& socketPath, const std::string& host, std::chrono::milliseconds limit,
                          int stopFd) {
    ResolveResult result;
    const Clock::time_point deadline = Clock::now() + limit;
    // Stores the failure in result and also returns a copy, so it serves both a direct return and
    // await, whose callers return result themselves.
    auto failWith = [&result](HttpError kind, std::string why) {
        result.addresses.clear();
        result.failure = TransportFailure(kind, std::move(why));
        return result;
    };

    const std::string request = dnsProxyRequest(host);
    if (request.empty()) {
        return failWith(HttpError::Resolve, "the name " + quoted(host) + " cannot be put to Android's DNS proxy");
    }
    sockaddr_un where{};
    // The >= keeps room for the NUL that the zeroed struct supplies: with Linux's 108-byte
    // sun_path, the longest path is 107 bytes.
    if (socketPath.size() >= sizeof where.sun_path) {
        return failWith(HttpError::Resolve, "the DNS proxy's path is too long: " + socketPath);
    }
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path, socketPath.data(), socketPath.size());

    // Non-blocking, so that all waiting happens in poll, where the deadline and stopFd are seen.
    const UniqueFd proxy(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!proxy) return failWith(HttpError::Resolve, std::string("cannot make a local socket: ") + std::strerror(errno));
    if (::connect(proxy.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 && errno != EINPROGRESS) {
        return failWith(HttpError::Resolve, connectFailure(socketPath, errno));
    }

    // Waits until the socket is ready for events; false with the failure set.
    auto await = [&](short events) {
        for (;;) {
            // duration_cast cuts off the fraction, so less than one millisecond left already
            // counts as timed out.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                failWith(HttpError::Timeout, "Android's DNS proxy gave no answer for " + host + " in time");
                return false;
            }
            pollfd watched[2] = {{proxy.get(), events, 0}, {stopFd, POLLIN, 0}};
            // The added millisecond makes up for the cut fraction: with 1.6 ms left, count is 1
            // and poll waits up to 2, rather than waking early and going round again. The 60000
            // keeps the value within an int; a longer wait takes several rounds.
            const int ready = ::poll(watched, 2, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
            if (ready < 0 && errno != EINTR) {
                failWith(HttpError::Resolve, std::string("waiting for Android's DNS proxy: ") + std::strerror(errno));
                return false;
            }
            // Tested before the proxy's socket, so a stop wins when both are ready. stopFd is not
            // read here and stays readable.
            if (ready > 0 && watched[1].revents != 0) {
                failWith(HttpError::Cancelled, "looking up the name");
                return false;
            }
            // An error or hang-up counts as ready too; the send or recv that follows reports it.
            if (ready > 0 && watched[0].revents != 0) return true;
        }
    };

    std::size_t sent = 0;
    while (sent < request.size()) {
        if (!await(POLLOUT)) return result;
        // MSG_NOSIGNAL makes a proxy that has closed its end show up as EPIPE instead of a SIGPIPE
        // that could end the process. A send may take only part of the request, so sent marks
        // where the next one goes on.
        const ssize_t count = ::send(proxy.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            // A connect still in progress reports its own failure here.
            return failWith(HttpError::Resolve,
                            errno == ENOTCONN || errno == ECONNREFUSED
                                ? connectFailure(socketPath, ECONNREFUSED)
                                : std::string("sending to Android's DNS proxy: ") + std::strerror(errno));
        }
        sent += static_cast<std::size_t>(count);
    }

    DnsProxyAnswerReader reader;
    char buffer[4096];
    // Ends as soon as the reader has its answer, without waiting for the proxy to close the
    // connection.
    while (reader.state() == DnsProxyAnswerReader::State::Reading) {
        if (!await(POLLIN)) return result;
        const ssize_t count = ::recv(proxy.get(), buffer, sizeof buffer, 0);
        if (count < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return failWith(HttpError::Resolve,
                            std::string("reading Android's DNS proxy's answer: ") + std::strerror(errno));
        }
        // A count of 0 is the proxy closing its end. finish() then moves the reader out of
        // Reading, which ends the loop.
        if (count == 0) {
            reader.finish();
        } else {
            reader.take(buffer, static_cast<std::size_t>(count));
        }
    }
    // Every failure found by the reader becomes Resolve, even when the proxy itself reports
    // kDnsProxyTimeout; Timeout stands for this function's own deadline.
    if (reader.state() == DnsProxyAnswerReader::State::Failed) {
        return failWith(HttpError::Resolve, host + ": " + reader.failure());
    }
    result.addresses = reader.addresses();
    return result;
}

}  // namespace appcheck
