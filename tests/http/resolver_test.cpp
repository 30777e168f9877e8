// resolveHost without a name server: literals, inputs refused before any
// lookup, the deadline. Lookups of names through the system's resolver are
// in netns_resolve_test.cpp, in a namespace whose resolver the test controls.

#include <chrono>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "http/resolver.h"

namespace appcheck {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

TEST(Resolver, LiteralsNeedNoLookup) {
    const struct {
        const char* host;
        std::uint16_t port;
        int family;
        socklen_t length;
        const char* described;
    } cases[] = {
        {"127.0.0.1", 443, AF_INET, sizeof(sockaddr_in), "127.0.0.1:443"},
        {"10.1.2.3", 1, AF_INET, sizeof(sockaddr_in), "10.1.2.3:1"},
        {"::1", 18080, AF_INET6, sizeof(sockaddr_in6), "[::1]:18080"},
        {"2001:db8::1", 65535, AF_INET6, sizeof(sockaddr_in6), "[2001:db8::1]:65535"},
        // Written forms are normalised by the conversion.
        {"2001:DB8:0:0:0:0:0:1", 80, AF_INET6, sizeof(sockaddr_in6), "[2001:db8::1]:80"},
        {"::ffff:192.0.2.1", 80, AF_INET6, sizeof(sockaddr_in6), "[::ffff:192.0.2.1]:80"},
    };
    for (const auto& c : cases) {
        // A deadline already passed: a literal takes no time, so it still works.
        const ResolveResult result = resolveHost(c.host, c.port, Clock::now() - seconds(1), Environment::real());
        ASSERT_EQ(HttpError::None, result.failure.error) << c.host << ": " << result.failure.detail;
        ASSERT_EQ(1u, result.addresses.size()) << c.host;
        EXPECT_EQ(c.family, result.addresses[0].family()) << c.host;
        EXPECT_EQ(c.length, result.addresses[0].length) << c.host;
        EXPECT_EQ(c.described, describe(result.addresses[0])) << c.host;
    }
}

TEST(Resolver, MalformedHostIsRefusedBeforeAnyLookup) {
    // Each would otherwise reach getaddrinfo, which would see "h" for the
    // second and look up a shorter name than the one given.
    const std::string hosts[] = {"", std::string("h\0.example", 10), std::string("\0", 1)};
    for (const std::string& host : hosts) {
        const ResolveResult result = resolveHost(host, 80, Clock::now() + seconds(10), Environment::real());
        EXPECT_EQ(HttpError::Resolve, result.failure.error) << host.size();
        EXPECT_TRUE(result.addresses.empty());
        EXPECT_FALSE(result.failure.detail.empty());
    }
}

TEST(Resolver, NameWithNoTimeLeftIsATimeout) {
    const auto start = Clock::now();
    const ResolveResult result = resolveHost("name.invalid", 80, start - seconds(1), Environment::real());
    EXPECT_EQ(HttpError::Timeout, result.failure.error);
    EXPECT_TRUE(result.addresses.empty());
    EXPECT_LT(Clock::now() - start, seconds(1));
}

TEST(Resolver, DescribeNamesAnUnknownFamily) {
    ResolvedAddress address;
    address.address.ss_family = AF_UNIX;
    address.length = sizeof(sa_family_t);
    EXPECT_NE(std::string::npos, describe(address).find("family")) << describe(address);
}

}  // namespace
}  // namespace appcheck
