// The library through a real squid (Debian's, started once for the whole
// program on free ports, with a configuration, password files and logs
// written here) to the real development service: a full run through a
// CONNECT tunnel; squid's default rules, which allow CONNECT to port 443
// only; Basic credentials checked by basic_ncsa_auth (right, wrong, missing,
// a password with ':', '@', '%' and non-ASCII characters); a proxy that
// offers Digest only; and a tunnel that squid closes while idle, after
// which the next handshake resumes the TLS session.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "appcheck/client.h"
#include "tests/proxy/processes.h"
#include "tests/proxy/proxied_service.h"

namespace appcheck {
namespace {

using test::DevService;
using test::httpsUrl;
using test::ProxiedService;
using test::serviceLeaf;
using test::Squid;
using test::SquidOptions;
using Port = test::Squid::Port;

constexpr const char* kUser = "checkin";
// ':' after the first, '@', '%' and Chinese (UTF-8): all as they must be
// percent-encoded in the proxy URL.
constexpr const char* kPassword = "pa:ss@w%rd-密码";
constexpr const char* kEncodedPassword = "pa%3Ass%40w%25rd-%E5%AF%86%E7%A0%81";

class SquidProxy : public ::testing::Test {
protected:
    // One service and one squid for the whole program: squid's start and
    // its helpers cost more than most cases.
    static void SetUpTestSuite() {
        service_ = std::make_unique<DevService>(serviceLeaf().certificatePem(), serviceLeaf().keyPem());
        SquidOptions options;
        options.servicePort = service_->port();
        options.user = kUser;
        options.password = kPassword;
        options.readTimeoutSeconds = 2;
        squid_ = std::make_unique<Squid>(options);
    }
    static void TearDownTestSuite() {
        squid_.reset();
        service_.reset();
    }

    static std::string connectLine() { return "CONNECT localhost:" + std::to_string(service_->port()); }
    // Tunnels squid has logged: it logs one when it ends.
    static int tunnelsEnded() {
        const std::string log = squid_->accessLog();
        int ended = 0;
        for (std::size_t at = log.find(kTunnel); at != std::string::npos; at = log.find(kTunnel, at + 1)) ++ended;
        return ended;
    }
    static constexpr const char* kTunnel = "TCP_TUNNEL/200";

    static std::unique_ptr<DevService> service_;
    static std::unique_ptr<Squid> squid_;
};

std::unique_ptr<DevService> SquidProxy::service_;
std::unique_ptr<Squid> SquidProxy::squid_;

TEST_F(SquidProxy, FullRunThroughOneTunnel) {
    const int endedBefore = tunnelsEnded();
    {
        ProxiedService client(httpsUrl(*service_), squid_->url(Port::Open));
        const VersionResult version = client.client.checkVersion();
        ASSERT_TRUE(version.verified()) << version.reason << "\n" << squid_->log();
        EXPECT_EQ("1001", version.latestVersion);
        const AnnouncementResult announcement = client.client.fetchAnnouncement();
        ASSERT_TRUE(announcement.verified()) << announcement.reason;
        EXPECT_EQ(1, client.traceLinesWith("asked the proxy"));
        EXPECT_EQ(1, client.traceLinesWith("TLS handshake in"));
        EXPECT_EQ(1, client.traceLinesWith("reusing the connection"));
    }
    // The client closed the tunnel.
    EXPECT_TRUE(squid_->waitForAccessLog(kTunnel, endedBefore + 1)) << squid_->accessLog();
    EXPECT_NE(std::string::npos, squid_->accessLog().find(connectLine())) << squid_->accessLog();
}

TEST_F(SquidProxy, DefaultRulesAllowConnectTo443Only) {
    ProxiedService client(httpsUrl(*service_), squid_->url(Port::DefaultRules));
    const VersionResult version = client.client.checkVersion();
    EXPECT_EQ(Outcome::RequestFailed, version.outcome);
    EXPECT_EQ("proxy refused the tunnel", version.transportError) << version.reason;
    EXPECT_NE(std::string::npos, version.reason.find("answered CONNECT localhost:" + std::to_string(service_->port()) +
                                                     " with status 403 \"Forbidden\""))
        << version.reason;
}

TEST_F(SquidProxy, BasicCredentials) {
    struct Case {
        const char* what;
        std::string credentials;
        bool verified;
        const char* reason;
    };
    const Case cases[] = {
        {"right", std::string(kUser) + ":" + kEncodedPassword, true, ""},
        {"wrong", std::string(kUser) + ":pa%3Ass%40w%25rd-", false,
         "refused the credentials of the proxy setting (status 407"},
        {"another user", std::string("checkout:") + kEncodedPassword, false, "refused the credentials"},
        {"missing", "", false, "asks for credentials and the proxy setting holds none (status 407"},
    };
    for (const Case& c : cases) {
        ProxiedService client(httpsUrl(*service_), squid_->url(Port::Basic, c.credentials));
        const VersionResult version = client.client.checkVersion();
        EXPECT_EQ(c.verified, version.verified()) << c.what << ": " << version.reason;
        if (!c.verified) {
            EXPECT_EQ("proxy authentication required", version.transportError) << c.what;
            EXPECT_NE(std::string::npos, version.reason.find(c.reason)) << c.what << ": " << version.reason;
        }
        const std::string text = client.allText(version);
        for (const char* secret : {"pa:ss", "pa%3Ass", "密码", "Basic "}) {
            EXPECT_EQ(std::string::npos, text.find(secret)) << c.what << ": " << secret << " in\n" << text;
        }
    }
}

TEST_F(SquidProxy, DigestOnlyIsNamed) {
    // The port offers Digest alone (squid still takes Basic credentials
    // sent unasked, so none are sent here).
    ProxiedService client(httpsUrl(*service_), squid_->url(Port::Digest));
    const VersionResult version = client.client.checkVersion();
    EXPECT_EQ("proxy authentication required", version.transportError) << version.reason;
    EXPECT_NE(std::string::npos, version.reason.find("asks for Digest authentication; only Basic is supported"))
        << version.reason;
}

TEST_F(SquidProxy, TunnelThatIdledOutIsReplacedAndTheSessionResumed) {
    ProxiedService client(httpsUrl(*service_), squid_->url(Port::Open));
    const int endedBefore = tunnelsEnded();
    ASSERT_TRUE(client.client.checkVersion().verified());
    // squid ends the tunnel after its read_timeout of silence, and logs it;
    // no close_notify comes through it.
    ASSERT_TRUE(squid_->waitForAccessLog(kTunnel, endedBefore + 1)) << squid_->accessLog();
    const AnnouncementResult announcement = client.client.fetchAnnouncement();
    ASSERT_TRUE(announcement.verified()) << announcement.reason;
    EXPECT_EQ(2, client.traceLinesWith("asked the proxy"));
    std::vector<std::string> handshakes;
    for (const std::string& line : client.trace) {
        if (line.rfind("TLS handshake in", 0) == 0) handshakes.push_back(line);
    }
    ASSERT_EQ(2u, handshakes.size());
    EXPECT_EQ(std::string::npos, handshakes[0].find("resumed")) << handshakes[0];
    EXPECT_NE(std::string::npos, handshakes[1].find(", resumed")) << handshakes[1];
}

}  // namespace
}  // namespace appcheck
