// Android's DNS proxy's answer (http/dns_proxy.h) on arbitrary bytes,
// delivered in pieces whose sizes the input chooses, then once more in one
// piece. The reader ends Done with 1 to 64 addresses, each IPv4 or IPv6 of
// its family's exact size, or Failed with no address and one bounded line of
// printable ASCII saying why; it never reads more than 64 records; and how
// the stream is cut changes nothing.
//
// Input: byte 0 holds the number n (bits 0-3, 0..15) of segment-size bytes
// that follow (each a piece of 1..256 bytes, used in turn). The rest is the
// stream.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "http/dns_proxy.h"

namespace {

using appcheck::DnsProxyAnswerReader;
using appcheck::fuzz::require;

struct Outcome {
    DnsProxyAnswerReader::State state;
    std::vector<std::string> addresses;
    std::string failure;
    std::size_t records;
};

Outcome read(const std::string& stream, const std::vector<std::size_t>& pieces) {
    DnsProxyAnswerReader reader;
    std::size_t at = 0;
    std::size_t next = 0;
    while (at < stream.size() && reader.state() == DnsProxyAnswerReader::State::Reading) {
        std::size_t size = pieces.empty() ? stream.size() - at : pieces[next++ % pieces.size()];
        if (size > stream.size() - at) size = stream.size() - at;
        reader.take(stream.data() + at, size);
        at += size;
    }
    reader.finish();
    Outcome outcome{reader.state(), {}, reader.failure(), reader.records()};
    for (const appcheck::ResolvedAddress& address : reader.addresses()) {
        outcome.addresses.emplace_back(reinterpret_cast<const char*>(&address.address), address.length);
    }
    return outcome;
}

void check(const Outcome& outcome) {
    require(outcome.state != DnsProxyAnswerReader::State::Reading, "the end of the stream ends the answer");
    require(outcome.records <= DnsProxyAnswerReader::kMaxRecords, "at most kMaxRecords records are read");
    if (outcome.state == DnsProxyAnswerReader::State::Done) {
        require(!outcome.addresses.empty() && outcome.addresses.size() <= outcome.records,
                "a finished answer keeps 1 to records addresses");
        require(outcome.failure.empty(), "a finished answer has no failure");
        for (const std::string& address : outcome.addresses) {
            sa_family_t family = AF_UNSPEC;
            require(address.size() >= sizeof family, "an address holds its family");
            std::memcpy(&family, address.data(), sizeof family);
            require((family == AF_INET && address.size() == sizeof(sockaddr_in)) ||
                        (family == AF_INET6 && address.size() == sizeof(sockaddr_in6)),
                    "a kept address is IPv4 or IPv6 of its family's size");
        }
    } else {
        require(outcome.addresses.empty(), "a failed answer keeps no address");
        require(!outcome.failure.empty() && outcome.failure.size() <= 512, "a failure says why, bounded");
        for (const char c : outcome.failure) {
            require(c >= 0x20 && c < 0x7f, "a failure is printable ASCII");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t count = data[0] & 0x0f;
    std::vector<std::size_t> pieces;
    std::size_t at = 1;
    for (; at < size && pieces.size() < count; ++at) pieces.push_back(std::size_t{data[at]} + 1);
    const std::string stream(reinterpret_cast<const char*>(data) + at, size - at);

    const Outcome cut = read(stream, pieces);
    const Outcome whole = read(stream, {});
    check(cut);
    check(whole);
    require(cut.state == whole.state && cut.addresses == whole.addresses && cut.failure == whole.failure &&
                cut.records == whole.records,
            "how the stream is cut changes nothing");
    return 0;
}
