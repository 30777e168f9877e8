// The library through a real forward proxy (Debian's tinyproxy, started on a
// free port with a configuration written here) to the real development
// service: https through a CONNECT tunnel with TLS, names and pins checked
// against the service; http in the absolute form; Basic credentials right
// and wrong; a proxy that is down; the kept connection and its one retry
// through a new tunnel, which resumes the TLS session.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "appcheck/client.h"
#include "tests/proxy/processes.h"
#include "tests/proxy/proxied_service.h"
#include "tests/support/test_key.h"

namespace appcheck {
namespace {

using test::DevService;
using test::httpsUrl;
using test::ProxiedService;
using test::serviceLeaf;
using test::Tinyproxy;
using test::TinyproxyOptions;

TEST(Tinyproxy, HttpsThroughATunnelToTheServiceOnOneConnection) {
    Tinyproxy proxy;
    DevService service(serviceLeaf().certificatePem(), serviceLeaf().keyPem());
    ProxiedService client(httpsUrl(service), proxy.url());

    const VersionResult version = client.client.checkVersion();
    ASSERT_TRUE(version.verified()) << version.reason;
    EXPECT_EQ("1001", version.latestVersion);
    const AnnouncementResult announcement = client.client.fetchAnnouncement();
    ASSERT_TRUE(announcement.verified()) << announcement.reason;

    // One tunnel, one handshake, for both calls.
    EXPECT_EQ(1, client.traceLinesWith("asked the proxy"));
    EXPECT_EQ(1, client.traceLinesWith("TLS handshake in"));
    EXPECT_EQ(1, client.traceLinesWith("reusing the connection"));
    // The proxy was asked for the service by name and resolved it itself.
    EXPECT_TRUE(proxy.waitForLog("CONNECT localhost:" + std::to_string(service.port()) + " HTTP/1.1")) << proxy.log();
}

TEST(Tinyproxy, TlsThroughTheTunnelIsCheckedAgainstTheService) {
    Tinyproxy proxy;
    DevService service(serviceLeaf().certificatePem(), serviceLeaf().keyPem());
    const test::TestKey otherKey;
    struct Case {
        const char* what;
        const char* host;
        std::string pins;
        bool verified;
        const char* transportError;
    };
    const Case cases[] = {
        {"the service's pin", "localhost", serviceLeaf().pin(), true, ""},
        {"another key's pin", "localhost", otherKey.pin(), false, "server key matches no pinned key"},
        {"a name the certificate lacks", "127.0.0.1", {}, false, "server certificate not trusted"},
    };
    for (const Case& c : cases) {
        ProxiedService client(httpsUrl(service, c.host), proxy.url(), c.pins);
        const VersionResult version = client.client.checkVersion();
        EXPECT_EQ(c.verified, version.verified()) << c.what << ": " << version.reason;
        EXPECT_EQ(c.transportError, version.transportError) << c.what << ": " << version.reason;
    }
}

TEST(Tinyproxy, PlainHttpInTheAbsoluteForm) {
    Tinyproxy proxy;
    DevService service("", "");
    const std::string baseUrl = "http://127.0.0.1:" + std::to_string(service.port());
    ProxiedService client(baseUrl, proxy.url());
    const VersionResult version = client.client.checkVersion();
    ASSERT_TRUE(version.verified()) << version.reason;
    const AnnouncementResult announcement = client.client.fetchAnnouncement();
    ASSERT_TRUE(announcement.verified()) << announcement.reason;
    EXPECT_EQ(0, client.traceLinesWith("asked the proxy"));
    EXPECT_TRUE(proxy.waitForLog("GET " + baseUrl + "/")) << proxy.log();
}

TEST(Tinyproxy, BasicCredentialsRightAndWrong) {
    TinyproxyOptions options;
    options.user = "checkin";
    options.password = "pass-w0rd.x_y";
    Tinyproxy proxy(options);
    DevService secure(serviceLeaf().certificatePem(), serviceLeaf().keyPem());
    DevService plain("", "");
    struct Case {
        const char* what;
        const char* credentials;
        bool verified;
        const char* reason;
    };
    const Case cases[] = {
        {"right", "checkin:pass-w0rd.x_y", true, ""},
        // Percent-encoded in the URL, decoded before they are sent.
        {"right, percent-encoded", "check%69n:pass%2Dw0rd%2Ex%5Fy", true, ""},
        {"wrong password", "checkin:wrong-pass", false, "refused the credentials of the proxy setting"},
        {"none", "", false, "asks for credentials and the proxy setting holds none"},
    };
    for (const Case& c : cases) {
        for (const std::string& baseUrl : {httpsUrl(secure), "http://127.0.0.1:" + std::to_string(plain.port())}) {
            ProxiedService client(baseUrl, proxy.url(c.credentials));
            const VersionResult version = client.client.checkVersion();
            EXPECT_EQ(c.verified, version.verified()) << c.what << " " << baseUrl << ": " << version.reason;
            // tinyproxy answers wrong credentials with 401 instead of 407:
            // over CONNECT only the proxy can have said it, but to a plain
            // request it could be the service's own answer.
            const bool proxysOwnWords = baseUrl.rfind("https", 0) == 0 || std::string(c.credentials).empty();
            if (!c.verified && proxysOwnWords) {
                EXPECT_EQ("proxy authentication required", version.transportError) << c.what << " " << baseUrl;
                EXPECT_NE(std::string::npos, version.reason.find(c.reason)) << version.reason;
            }
            // Neither the password nor the token made of it shows anywhere.
            const std::string text = client.allText(version);
            for (const char* secret : {"pass-w0rd", "wrong-pass", "Basic ", "Y2hlY2tpbjp"}) {
                EXPECT_EQ(std::string::npos, text.find(secret)) << c.what << ": " << secret << " in\n" << text;
            }
        }
    }
}

TEST(Tinyproxy, ProxyDownIsNamedAndNothingGoesAround) {
    DevService service(serviceLeaf().certificatePem(), serviceLeaf().keyPem());
    Tinyproxy proxy;
    const std::string proxyUrl = proxy.url();
    proxy.stop();
    ProxiedService client(httpsUrl(service), proxyUrl);
    const VersionResult version = client.client.checkVersion();
    EXPECT_EQ(Outcome::RequestFailed, version.outcome);
    EXPECT_EQ("proxy not reachable", version.transportError) << version.reason;
    EXPECT_NE(std::string::npos, version.reason.find(proxyUrl)) << version.reason;
}

TEST(Tinyproxy, KeptTunnelClosedByTheProxyIsRetriedOnceThroughANewOneAndTheSessionResumed) {
    TinyproxyOptions options;
    // Long enough that a slow first exchange on a busy machine is not cut
    // in the middle; the wait below allows for it.
    options.idleTimeoutSeconds = 3;
    Tinyproxy proxy(options);
    DevService service(serviceLeaf().certificatePem(), serviceLeaf().keyPem());
    ProxiedService client(httpsUrl(service), proxy.url());
    ASSERT_TRUE(client.client.checkVersion().verified());
    // tinyproxy closes the idle tunnel after its timeout.
    ASSERT_TRUE(proxy.waitForLog("Idle Timeout")) << proxy.log();
    const AnnouncementResult announcement = client.client.fetchAnnouncement();
    ASSERT_TRUE(announcement.verified()) << announcement.reason;
    EXPECT_EQ(2, client.traceLinesWith("asked the proxy"));
    // Whether the close reached the client before its idle check is a race:
    // it either sees the close and opens a new tunnel at once, or reuses the
    // dead tunnel once and retries; a second tunnel either way.
    EXPECT_LE(client.traceLinesWith("reusing the connection"), 1);
    // The tunnel ended without close_notify; the session is resumed anyway.
    EXPECT_EQ(1, client.traceLinesWith(", resumed"));
}

}  // namespace
}  // namespace appcheck
