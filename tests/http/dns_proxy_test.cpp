// Names through Android's DNS proxy: the request as written, the reader of
// the proxy's answers on well-formed and hostile bytes (whole and in
// pieces), and whole lookups against a stand-in proxy on a local socket of
// the test's own, misbehaving on demand. Also the hosts file alone, where
// Android's layout has neither a resolver configuration nor the proxy.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "http/cancel.h"
#include "http/dns_proxy.h"
#include "http/hosts_file.h"
#include "http/resolver.h"
#include "http/unique_fd.h"
#include "tests/support/dns_proxy_standin.h"
#include "tests/support/temp_dir.h"

namespace appcheck {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using State = DnsProxyAnswerReader::State;

// Appends the four bytes most significant first, whatever the machine's own order: 0x01020304
// becomes 01 02 03 04. The shift must be signed, since the loop ends when it reaches -8.
void be32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// Gives the raw bytes of a sockaddr_in, 16 on Linux, as they travel inside a record. The port
// stays zero, which is why the reader tests expect addresses ending in ":0".
std::string v4Address(const char* text) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, text, &v4.sin_addr);
    return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
}

// The IPv6 counterpart gives 28 bytes on Linux. The difference in size is what the mismatched
// records further down rely on.
std::string v6Address(const char* text) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &v6.sin6_addr);
    return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
}

// One record as the proxy writes it; name without its NUL ("" for none).
std::string record(int family, const std::string& address, const std::string& name = "", int socketType = SOCK_STREAM,
                   int protocol = IPPROTO_TCP) {
    // Six words, 24 bytes, come before the address, and the name's length follows it. The
    // malformed cases cut records at these offsets, so a change of layout here must be carried
    // over to their substr calls.
    std::string out;
    // A list word of 1 announces that a record follows; end() writes the 0 that closes the list.
    be32(out, 1);
    be32(out, 0);
    be32(out, static_cast<std::uint32_t>(family));
    be32(out, static_cast<std::uint32_t>(socketType));
    be32(out, static_cast<std::uint32_t>(protocol));
    be32(out, static_cast<std::uint32_t>(address.size()));
    out += address;
    if (name.empty()) {
        be32(out, 0);
    } else {
        // The announced length includes the closing NUL: "abc" is announced as 4 bytes. A length
        // of 0 means no name at all, without even a NUL.
        be32(out, static_cast<std::uint32_t>(name.size() + 1));
        out += name;
        out.push_back('\0');
    }
    return out;
}

// The explicit length keeps the NUL, which is part of the result code on the wire; built from the
// bare literal, the string would stop at three bytes.
const std::string kAnswer("222\0", 4);

// The zero list word that closes a list of records. An answer without it is incomplete, however
// many whole records it holds.
std::string end() {
    std::string out;
    be32(out, 0);
    return out;
}

// The length is written in network order but the code in the machine's own order, copied straight
// from memory. The length is a parameter so that a case can announce a size the code does not
// have.
std::string failure(std::int32_t code, std::uint32_t length = 4) {
    std::string out("401\0", 4);
    be32(out, length);
    out.append(reinterpret_cast<const char*>(&code), sizeof code);
    return out;
}

// What a finished reader holds, with addresses as text so that a mismatch prints readably.
struct Read {
    State state;
    std::vector<std::string> addresses;
    std::string failure;
};

std::string addressText(const ResolvedAddress& address) { return describe(address); }

// finish() tells the reader that the stream has ended. Without it an incomplete answer would just
// stay waiting; with it, such an answer becomes a failure.
Read readWhole(const std::string& bytes) {
    DnsProxyAnswerReader reader;
    reader.take(bytes.data(), bytes.size());
    reader.finish();
    Read read{reader.state(), {}, reader.failure()};
    for (const ResolvedAddress& address : reader.addresses()) read.addresses.push_back(addressText(address));
    return read;
}

// Makes each byte boundary a boundary between two reads, so a word, address or name split anywhere
// must be put together again. The loop ignores what take() returns, so bytes keep coming after
// Done or Failed and must not change the outcome.
Read readByteByByte(const std::string& bytes) {
    DnsProxyAnswerReader reader;
    for (const char byte : bytes) reader.take(&byte, 1);
    reader.finish();
    Read read{reader.state(), {}, reader.failure()};
    for (const ResolvedAddress& address : reader.addresses()) read.addresses.push_back(addressText(address));
    return read;
}

TEST(DnsProxy, RequestAsksForTcpAddressesOfBothFamiliesOnTheDefaultNetwork) {
    // The visible text has 39 characters; the one more is the literal's own NUL, which ends the
    // request on the wire.
    EXPECT_EQ(dnsProxyRequest("api.example.com"), std::string("getaddrinfo api.example.com ^ 0 0 1 6 0", 39 + 1));
    // Whatever the proxy's parser would split, unquote or read as "empty".
    for (const std::string& host : std::vector<std::string>{"", "a b", "a\tb", "a\nb", "a^b", "^", "a'b", "a\"b",
                                                            "a\\b", "a\177b", std::string(254, 'a')}) {
        // An empty request is how a host is turned down. In the list, the octal escape \177 ends
        // after three digits, so the b after it stays a separate character; a hex escape would
        // have swallowed it.
        EXPECT_EQ(dnsProxyRequest(host), "") << host;
    }
    // 253 characters is the longest name accepted; the 254 in the list above is one too many.
    EXPECT_FALSE(dnsProxyRequest(std::string(253, 'a')).empty());
}

TEST(DnsProxy, ReaderTakesAnswersWholeOrInPieces) {
    // Exactly at the limit, so this answer must succeed; the 65 records of the malformed cases are
    // the first count to fail.
    std::string sixtyFour = kAnswer;
    for (int i = 0; i < 64; ++i) sixtyFour += record(AF_INET, v4Address("192.0.2.1"));
    sixtyFour += end();
    // The left-out records are followed by a usable one, so skipping must step over the whole
    // record, address included, for the next one to be read correctly.
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> addresses;
    } cases[] = {
        {"IPv6 then IPv4, the canonical name on the first",
         kAnswer + record(AF_INET6, v6Address("2001:db8::1"), "api.example.com") +
             record(AF_INET, v4Address("192.0.2.7")) + end(),
         {"[2001:db8::1]:0", "192.0.2.7:0"}},
        {"datagram and raw records are left out",
         kAnswer + record(AF_INET, v4Address("192.0.2.8"), "", SOCK_DGRAM, IPPROTO_UDP) +
             record(AF_INET, v4Address("192.0.2.9"), "", SOCK_RAW, 0) + record(AF_INET, v4Address("192.0.2.7")) + end(),
         {"192.0.2.7:0"}},
        {"a family other than IPv4 and IPv6 is left out",
         kAnswer + record(AF_UNIX, std::string("\x01\x00/x", 4)) + record(AF_INET, v4Address("192.0.2.7")) + end(),
         {"192.0.2.7:0"}},
        {"bytes after the end are not read",
         kAnswer + record(AF_INET, v4Address("192.0.2.7")) + end() + "junk",
         {"192.0.2.7:0"}},
        {"64 records, the most there may be", sixtyFour, std::vector<std::string>(64, "192.0.2.1:0")},
    };
    for (const auto& c : cases) {
        // Both readings must agree in full, so the outcome cannot depend on how the socket happens
        // to split the answer.
        for (const Read& read : {readWhole(c.bytes), readByteByByte(c.bytes)}) {
            EXPECT_EQ(read.state, State::Done) << c.name << ": " << read.failure;
            EXPECT_EQ(read.addresses, c.addresses) << c.name;
        }
    }
}

TEST(DnsProxy, ReaderFailsOnEveryMalformedAnswerSayingWhy) {
    // No end word follows: the failure must come from the count itself, since a reader that kept
    // waiting would report an answer cut short instead.
    std::string sixtyFive = kAnswer;
    for (int i = 0; i < 65; ++i) sixtyFive += record(AF_INET, v4Address("192.0.2.1"));
    // The first 20 bytes are the five words before the address length. The word appended next
    // takes that length's place and announces 2147483647 bytes.
    std::string hugeAddress = kAnswer + record(AF_INET, v4Address("192.0.2.7")).substr(0, 20);
    be32(hugeAddress, 0x7fffffffU);
    // 24 bytes of words and the 16 of the IPv4 address leave the name's length as the next word.
    // 0xffffffff must be judged as unsigned: read as -1 it would pass a check for at most 1025.
    std::string hugeName = kAnswer + record(AF_INET, v4Address("192.0.2.7")).substr(0, 24 + 16);
    be32(hugeName, 0xffffffffU);
    std::string unterminated = kAnswer + record(AF_INET, v4Address("192.0.2.7"), "abc");
    // The last byte is the name's NUL. Overwriting it leaves the announced length of 4 correct, so
    // only the missing terminator is wrong.
    unterminated.back() = 'x';
    // Each reason is a fragment of the expected message. The last two cases disagree in different
    // ways: the first has 28 bytes where family 2 needs 16, while the second is padded from 16 to
    // 28 bytes, so its size fits family 10 and only the family inside the address gives it away.
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"the name unknown", failure(kDnsProxyEaiNoData),
         "could not resolve the name: EAI_NODATA (7): no address associated with the name"},
        {"name servers silent", failure(kDnsProxyTimeout), "timeout (255): no name server answered in time"},
        {"an error Android does not define", failure(99), "error 99 (not one Android's resolver defines)"},
        {"a failure whose code has another length", failure(7, 8), "announces 8 bytes for its error code"},
        {"a request refused in text", std::string("501 bad request\0", 16), "refused the request: 501 \"bad request\""},
        {"a refusal's text quoted, control bytes escaped", std::string("500 \x1b[2Jcleared\0", 16),
         R"(500 "\x1b[2Jcleared")"},
        {"a refusal's text without end", "500 " + std::string(600, 'x'), "text longer than 512 bytes"},
        {"another code", std::string("200\0", 4), "code 200, neither an answer (222) nor a failure (401)"},
        {"no code at all", "HTTP/1.1 200 OK\r\n", "starts with no result code"},
        {"a code without its NUL", "222x", "not a NUL"},
        {"no address among the records", kAnswer + end(), "no IPv4 or IPv6 address for TCP (0 records)"},
        {"no usable address among the records",
         kAnswer + record(AF_INET, v4Address("192.0.2.8"), "", SOCK_DGRAM, IPPROTO_UDP) + end(),
         "no IPv4 or IPv6 address for TCP (1 records)"},
        {"more than 64 records", sixtyFive, "more than 64 records"},
        {"a list word other than 1 or 0", kAnswer + std::string("\0\0\0\x02", 4), "holds 2 where 1 or 0 belongs"},
        {"a 2 GiB address", hugeAddress, "announces an address of 2147483647 bytes (at most 128)"},
        {"a 4 GiB canonical name", hugeName, "announces a canonical name of 4294967295 bytes (at most 1025)"},
        {"a canonical name without its NUL", unterminated, "canonical name without its NUL"},
        {"an IPv4 record of IPv6's size", kAnswer + record(AF_INET, v6Address("::1")) + end(),
         "holds an address of family 10 and 28 bytes for family 2"},
        {"an IPv6 record whose address says IPv4",
         kAnswer + record(AF_INET6, v4Address("192.0.2.7") + std::string(12, '\0')) + end(),
         "holds an address of family 2 and 28 bytes for family 10"},
    };
    for (const auto& c : cases) {
        for (const Read& read : {readWhole(c.bytes), readByteByByte(c.bytes)}) {
            EXPECT_EQ(read.state, State::Failed) << c.name;
            // Records read before the fault must not leak out: the answer with 65 records has 64
            // good ones ahead of the failure and still yields no address.
            EXPECT_TRUE(read.addresses.empty()) << c.name;
            EXPECT_NE(read.failure.find(c.reason), std::string::npos) << c.name << ": " << read.failure;
            // Bounds the message even when the proxy sends a long text, such as the 600 characters
            // above, so a bad answer cannot flood the output.
            EXPECT_LE(read.failure.size(), 400U) << c.name;
        }
    }
}

TEST(DnsProxy, ReaderJudgesALengthBeforeWaitingForWhatItAnnounces) {
    // Only the fields up to the length have arrived: a 2 GiB address is
    // refused then, not after 2 GiB.
    std::string bytes = kAnswer + record(AF_INET, v4Address("192.0.2.7")).substr(0, 20);
    be32(bytes, 0x7fffffffU);
    DnsProxyAnswerReader reader;
    // Checks what take() itself returns and never calls finish(); otherwise the end of the stream
    // could be what caused the failure.
    EXPECT_EQ(reader.take(bytes.data(), bytes.size()), State::Failed);
}

TEST(DnsProxy, AnAnswerCutAnywhereIsCutShort) {
    // Two records, one with a name, so that the cuts fall inside each kind of field as well as
    // between records.
    const std::string whole = kAnswer + record(AF_INET6, v6Address("2001:db8::1"), "api.example.com") +
                              record(AF_INET, v4Address("192.0.2.7")) + end();
    // The lengths run from 0 to 123 of 124 bytes. The longest cut lacks only the last byte of the
    // end word, and even then the two complete records must not count as an answer.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        const Read read = readWhole(whole.substr(0, length));
        EXPECT_EQ(read.state, State::Failed) << length;
        EXPECT_NE(read.failure.find("cut short"), std::string::npos) << length << ": " << read.failure;
    }
    // A failure takes 12 bytes: result code, length and error code. Cut at any point it must be
    // reported as cut short, not as an error number made from the bytes that did arrive.
    const std::string failed = failure(kDnsProxyEaiNoName);
    for (std::size_t length = 0; length < failed.size(); ++length) {
        EXPECT_NE(readWhole(failed.substr(0, length)).failure.find("cut short"), std::string::npos) << length;
    }
}

// A stand-in proxy on a socket in a directory of the test's own.
class DnsProxyLookup : public ::testing::Test {
protected:
    // Each entry maps a name to the addresses to answer with or to a way of misbehaving. A name
    // not listed, such as nowhere.test, is answered as unknown.
    DnsProxyLookup()
        : standIn_(dir_ / "dnsproxyd",
                   {"dual.test=2001:db8::1,127.0.0.1", "v4.test=127.0.0.2", "stall.test=stall", "cut.test=cut",
                    "huge.test=huge", "flood.test=flood", "refuse.test=refuse", "code.test=code", "again.test=eai:2"}) {
        // Selecting the kind and the socket path here keeps the lookups away from the machine's
        // own resolver.
        sources_.kind = NameSources::Kind::DnsProxy;
        sources_.proxySocket = dir_ / "dnsproxyd";
    }

    // The limit counts from this call, so time spent setting up the fixture does not use it up.
    // Without a cancel signal only an answer, a failure or the deadline ends the lookup.
    ResolveResult resolve(const std::string& host, milliseconds limit, CancelSignal* cancel = nullptr) {
        return resolveHostWith(sources_, host, 443, Clock::now() + limit, Environment::real(), cancel);
    }

    // Waits (bounded) until the stand-in serves no connection: a stalled
    // one ends only when its client goes.
    bool allQuestionsDropped() {
        const auto giveUp = Clock::now() + std::chrono::seconds(5);
        while (standIn_.open() > 0 && Clock::now() < giveUp) std::this_thread::sleep_for(milliseconds(5));
        // Reads the count once more instead of judging by the clock, so a connection that ends
        // right at the limit still counts as dropped.
        return standIn_.open() == 0;
    }

    test::TempDir dir_{"appcheck-dnsproxy"};
    test::DnsProxyStandIn standIn_;
    NameSources sources_;
};

TEST_F(DnsProxyLookup, ANameGetsItsAddressesInTheProxysOrderWithTheCallersPort) {
    // The proxy's addresses carry no port; 443 comes from the caller and must be set on both
    // families.
    const ResolveResult result = resolve("dual.test", milliseconds(5000));
    ASSERT_TRUE(result.failure.ok()) << result.failure.detail;
    ASSERT_EQ(result.addresses.size(), 2U);
    EXPECT_EQ(describe(result.addresses[0]), "[2001:db8::1]:443");
    EXPECT_EQ(describe(result.addresses[1]), "127.0.0.1:443");
    // Comparing the whole list also shows that one question covers both families, with no second
    // request for the other.
    EXPECT_EQ(standIn_.requests(), std::vector<std::string>{"getaddrinfo dual.test ^ 0 0 1 6 0"});
}

TEST_F(DnsProxyLookup, AnUnknownNameFailsWithTheProxysErrorInWords) {
    for (const auto& [host, words] : {std::pair<const char*, const char*>{"nowhere.test", "EAI_NODATA (7)"},
                                      {"again.test", "EAI_AGAIN (2): temporary failure"}}) {
        const ResolveResult result = resolve(host, milliseconds(5000));
        EXPECT_EQ(result.failure.error, HttpError::Resolve) << host;
        EXPECT_NE(result.failure.detail.find(words), std::string::npos) << result.failure.detail;
        EXPECT_TRUE(result.addresses.empty());
    }
}

TEST_F(DnsProxyLookup, EveryMisbehaviourEndsWithinItsDeadlineSayingWhy) {
    // Long enough to tell an immediate failure, under 1000 ms, from one that only the deadline
    // brought about at 1500 ms.
    const milliseconds limit(1500);
    const struct {
        const char* host;
        HttpError error;
        const char* reason;
        bool answersAtOnce;
    } cases[] = {
        {"stall.test", HttpError::Timeout, "before the deadline", false},
        {"cut.test", HttpError::Resolve, "cut short", true},
        {"huge.test", HttpError::Resolve, "announces an address of 2147483647 bytes", true},
        {"flood.test", HttpError::Resolve, "more than 64 records", true},
        {"refuse.test", HttpError::Resolve, "refused the request: 501", true},
        {"code.test", HttpError::Resolve, "code 200", true},
    };
    for (const auto& c : cases) {
        const auto started = Clock::now();
        const ResolveResult result = resolve(c.host, limit);
        // Taken before the checks, so that formatting a failed expectation does not count towards
        // the lookup's time.
        const auto took = Clock::now() - started;
        EXPECT_EQ(result.failure.error, c.error) << c.host << ": " << result.failure.detail;
        EXPECT_NE(result.failure.detail.find(c.reason), std::string::npos) << c.host << ": " << result.failure.detail;
        EXPECT_LT(took, limit + milliseconds(500)) << c.host;
        if (c.answersAtOnce) {
            // This is the check that a bad answer is judged on arrival: after the huge length the
            // proxy falls silent, and a reader that waited for the announced bytes would run into
            // the deadline.
            EXPECT_LT(took, milliseconds(1000)) << c.host;
        }
    }
    // The stall, the silence after the huge length and the flood each saw
    // this client go: no question is left behind.
    EXPECT_TRUE(allQuestionsDropped()) << standIn_.open();
}

TEST_F(DnsProxyLookup, ACancelEndsTheWaitWithinTensOfMilliseconds) {
    CancelSignal cancel;
    const CancelSignal::Call call(&cancel);
    // The cancel comes from another thread because this one is blocked in the lookup by then.
    std::thread canceller([&cancel] {
        std::this_thread::sleep_for(milliseconds(200));
        cancel.cancel();
    });
    const auto started = Clock::now();
    // With a limit of 10 s, far beyond the 200 ms before the cancel, the deadline cannot be what
    // ends this wait.
    const ResolveResult result = resolve("stall.test", milliseconds(10000), &cancel);
    const auto took = Clock::now() - started;
    // Joined before the expectations and before cancel goes out of scope: the thread holds a
    // reference to it, and destroying a thread that is still joinable terminates the program.
    canceller.join();
    EXPECT_EQ(result.failure.error, HttpError::Cancelled) << result.failure.detail;
    // 200 ms until the cancel is sent, and at most 100 ms more to notice it and return.
    EXPECT_LT(took, milliseconds(200 + 100));
    EXPECT_TRUE(allQuestionsDropped());
}

TEST_F(DnsProxyLookup, AbandonedQuestionsLeaveNoLookupInFlight) {
    // More stalled names than lookups may be in flight, one after another:
    // each question is dropped with its last caller, so none is refused for
    // lookups still waiting (a getaddrinfo thread would keep its place).
    for (int i = 0; i < 12; ++i) {
        const std::string host = "stall.test";
        const ResolveResult result = resolve(host, milliseconds(100));
        // Being refused for too many lookups would give another error than Timeout, so each round
        // shows that the earlier ones gave their place back.
        EXPECT_EQ(result.failure.error, HttpError::Timeout) << i << ": " << result.failure.detail;
    }
    EXPECT_TRUE(allQuestionsDropped()) << standIn_.open();
}

TEST_F(DnsProxyLookup, CallersOfOneNameShareOneQuestion) {
    ResolveResult first;
    ResolveResult second;
    // The first caller waits from 0 to about 600 ms, the second from 100 to about 400 ms. The
    // second gives up while the first is still waiting, so the shared question must outlive a
    // caller that leaves.
    std::thread other([&] { first = resolve("stall.test", milliseconds(600)); });
    // Gives the first caller time to put its question; if both started together, the case would
    // not reliably show a later caller joining a question already under way.
    std::this_thread::sleep_for(milliseconds(100));
    second = resolve("stall.test", milliseconds(300));
    // first is written by the other thread, so it may be read only after the join.
    other.join();
    EXPECT_EQ(first.failure.error, HttpError::Timeout);
    EXPECT_EQ(second.failure.error, HttpError::Timeout);
    // One connection for two callers is the proof of sharing; both timeouts alone would look the
    // same with two separate questions.
    EXPECT_EQ(standIn_.connections(), 1U);
    EXPECT_TRUE(allQuestionsDropped());
}

TEST(DnsProxyReach, NoProxyOrAProxyNotListeningIsSaidSo) {
    const test::TempDir dir("appcheck-dnsproxy");
    NameSources sources;
    sources.kind = NameSources::Kind::DnsProxy;

    // Nothing exists at this path, so the message should name the path and not blame the host
    // name.
    sources.proxySocket = dir / "missing";
    ResolveResult result =
        resolveHostWith(sources, "api.example.com", 443, Clock::now() + milliseconds(2000), Environment::real());
    EXPECT_EQ(result.failure.error, HttpError::Resolve);
    EXPECT_NE(result.failure.detail.find("no DNS proxy at " + sources.proxySocket), std::string::npos)
        << result.failure.detail;

    // A socket file left by a proxy that is gone.
    sources.proxySocket = dir / "stale";
    {
        // Bound but never listening, and closed at the end of this scope. Closing a Unix socket
        // does not remove its file, so the later connect finds the path but is refused.
        const UniqueFd gone(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        // The structure is zeroed and the last byte is left out of the copy, so the path is
        // terminated even when strncpy fills all the space it is given.
        std::strncpy(where.sun_path, sources.proxySocket.c_str(), sizeof where.sun_path - 1);
        ASSERT_EQ(::bind(gone.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
    }
    result = resolveHostWith(sources, "api.example.com", 443, Clock::now() + milliseconds(2000), Environment::real());
    // The same error as for a missing socket; only the detail tells the two situations apart.
    EXPECT_EQ(result.failure.error, HttpError::Resolve);
    EXPECT_NE(result.failure.detail.find("refuses connections"), std::string::npos) << result.failure.detail;
}

TEST(DnsProxyReach, APermissionRefusedNamesTheNetworkPermission) {
    // The case depends on the kernel turning the connect down, which does not happen for root.
    if (::geteuid() == 0) GTEST_SKIP() << "root passes every permission check of a socket file";
    const test::TempDir dir("appcheck-dnsproxy");
    const test::DnsProxyStandIn standIn(dir / "dnsproxyd", {"a.test=127.0.0.1"});
    ASSERT_EQ(::chmod((dir / "dnsproxyd").c_str(), 0), 0);
    NameSources sources;
    sources.kind = NameSources::Kind::DnsProxy;
    sources.proxySocket = dir / "dnsproxyd";
    const ResolveResult result =
        resolveHostWith(sources, "a.test", 443, Clock::now() + milliseconds(2000), Environment::real());
    EXPECT_EQ(result.failure.error, HttpError::Resolve);
    EXPECT_NE(result.failure.detail.find("network permission"), std::string::npos) << result.failure.detail;
    EXPECT_EQ(standIn.connections(), 0U);
}

TEST(HostsFileAlone, NamesFromTheFileThenTheReasonThereIsNoResolver) {
    const test::TempDir dir("appcheck-hosts");
    NameSources sources;
    sources.kind = NameSources::Kind::HostsFile;
    // The awkward lines are deliberate: one without a valid address, one without a name, a tab as
    // separator, a trailing comment, and a repeat of the first localhost line.
    sources.hostsFile = dir.write("hosts",
                                  "# a phone's hosts file\n"
                                  "127.0.0.1       localhost\n"
                                  "::1             ip6-localhost localhost\n"
                                  "192.0.2.7\tService.Example.Test  # the service\n"
                                  "not-an-address  broken.test\n"
                                  "192.0.2.8\n"
                                  "127.0.0.1 localhost\n");
    sources.resolverConfiguration = "/etc/resolv.conf";
    const struct {
        const char* host;
        std::vector<std::string> addresses;
    } cases[] = {
        {"localhost", {"127.0.0.1:443", "[::1]:443"}},
        {"service.example.test", {"192.0.2.7:443"}},
        {"SERVICE.example.TEST", {"192.0.2.7:443"}},
        {"ip6-localhost", {"[::1]:443"}},
        {"broken.test", {}},
        {"the", {}},
        {"api.example.com", {}},
    };
    for (const auto& c : cases) {
        const ResolveResult result =
            resolveHostWith(sources, c.host, 443, Clock::now() + milliseconds(2000), Environment::real());
        std::vector<std::string> found;
        for (const ResolvedAddress& address : result.addresses) found.push_back(describe(address));
        // An empty expected list is compared as well, so a name that should be missing fails here
        // if any address turns up.
        EXPECT_EQ(found, c.addresses) << c.host;
        if (c.addresses.empty()) {
            EXPECT_EQ(result.failure.error, HttpError::Resolve) << c.host;
            EXPECT_NE(result.failure.detail.find("not in " + sources.hostsFile +
                                                 ", and there is neither /etc/resolv.conf nor Android's DNS proxy "
                                                 "(/dev/socket/dnsproxyd)"),
                      std::string::npos)
                << result.failure.detail;
        }
    }
}

}  // namespace
}  // namespace appcheck
