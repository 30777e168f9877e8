// The one URL reader: the same text read in each form the system uses, the
// first rule broken in the order the forms' words depend on, the parts a
// refusal leaves for those words, and the port rule all forms share.

#include "primitives/url.h"

#include <string>

#include <gtest/gtest.h>

namespace appcheck {
namespace {

using P = UrlProblem;

struct FormCase {
    const char* text;
    UrlProblem request;  // kRequestUrl
    UrlProblem base;     // kBaseUrl
    UrlProblem proxy;    // kProxyUrl
};

TEST(Url, EachFormTakesItsOwnUrls) {
    const FormCase cases[] = {
        {"http://h", P::None, P::None, P::None},
        {"https://h", P::None, P::None, P::Scheme},
        {"HTTP://h:8080", P::None, P::None, P::None},
        {"http://h/", P::None, P::Tail, P::None},
        {"http://h/x", P::None, P::Tail, P::Tail},
        {"http://h?x", P::None, P::Tail, P::Tail},
        {"http://h#x", P::None, P::Tail, P::Tail},
        {"http://u:p@h", P::Userinfo, P::Userinfo, P::None},
        {"http://u%zz@h", P::Userinfo, P::Userinfo, P::UserinfoEncoding},
        // The tail is judged before the userinfo, the userinfo before the host.
        {"http://u%zz@[::1/x", P::Userinfo, P::Tail, P::Tail},
        {"http://u%zz@[::1", P::Userinfo, P::Userinfo, P::UserinfoEncoding},
        {"http://h st", P::SpaceOrControl, P::SpaceOrControl, P::SpaceOrControl},
        {"ftp://h st", P::SpaceOrControl, P::SpaceOrControl, P::SpaceOrControl},
        {"ftp://h", P::Scheme, P::Scheme, P::Scheme},
        {"h:80", P::Scheme, P::Scheme, P::Scheme},
        {"http://[::1", P::UnclosedBracket, P::UnclosedBracket, P::UnclosedBracket},
        {"http://[h]", P::NotIpv6, P::NotIpv6, P::NotIpv6},
        {"http://[]", P::NotIpv6, P::NotIpv6, P::NotIpv6},
        {"http://[::1]x", P::TextAfterBracket, P::TextAfterBracket, P::TextAfterBracket},
        {"http://::1", P::BareIpv6, P::BareIpv6, P::BareIpv6},
        {"http://::1:8080", P::BareIpv6, P::BareIpv6, P::BareIpv6},
        {"http://h]:80", P::HostBracket, P::HostBracket, P::HostBracket},
        {"http://:80", P::NoHost, P::NoHost, P::NoHost},
        {"http://u@:80", P::Userinfo, P::Userinfo, P::NoHost},
        {"http://h:80:81", P::Port, P::Port, P::Port},
        {"http://h:", P::Port, P::Port, P::Port},
        {"http://h:0", P::Port, P::Port, P::Port},
        {"http://[::1]:65536", P::Port, P::Port, P::Port},
    };
    for (const FormCase& c : cases) {
        UrlParts parts;
        EXPECT_EQ(c.request, parseUrl(c.text, kRequestUrl, parts)) << c.text;
        EXPECT_EQ(c.base, parseUrl(c.text, kBaseUrl, parts)) << c.text;
        EXPECT_EQ(c.proxy, parseUrl(c.text, kProxyUrl, parts)) << c.text;
    }
}

TEST(Url, ReadsTheParts) {
    UrlParts parts;
    ASSERT_EQ(P::None, parseUrl("HTTPS://[2001:db8::7]:8443/a?b#c", kRequestUrl, parts));
    EXPECT_STREQ("https", parts.scheme());
    EXPECT_TRUE(parts.bracketed);
    EXPECT_EQ("2001:db8::7", parts.host);
    EXPECT_EQ(8443, parts.port);
    EXPECT_EQ("/a?b", parts.target());

    // Each form's own port when the URL gives none.
    ASSERT_EQ(P::None, parseUrl("https://h", kBaseUrl, parts));
    EXPECT_EQ(443, parts.port);
    EXPECT_FALSE(parts.hasPort);
    ASSERT_EQ(P::None, parseUrl("http://h", kProxyUrl, parts));
    EXPECT_EQ(kDefaultProxyPort, parts.port);

    // The last '@' ends the userinfo; user and password come back decoded.
    ASSERT_EQ(P::None, parseUrl("http://us%40er:p@ss%3A@proxy:1/", kProxyUrl, parts));
    EXPECT_TRUE(parts.hasUserinfo);
    EXPECT_EQ("us@er", parts.user());
    EXPECT_EQ("p@ss:", parts.password());
    EXPECT_EQ("proxy", parts.host);
    ASSERT_EQ(P::None, parseUrl("http://user@proxy", kProxyUrl, parts));
    EXPECT_EQ("user", parts.user());
    EXPECT_EQ("", parts.password());
}

// The settings' words quote the host and the port as written, also when the
// URL broke a rule at them: a refusal leaves what was read.
TEST(Url, ARefusalKeepsThePartsReadBeforeIt) {
    UrlParts parts;
    ASSERT_EQ(P::Port, parseUrl("http://h!:8o", kBaseUrl, parts));
    EXPECT_EQ("h!", parts.host);
    EXPECT_TRUE(parts.hasPort);
    EXPECT_EQ("8o", parts.portText);

    ASSERT_EQ(P::BareIpv6, parseUrl("http://2001:db8::7", kBaseUrl, parts));
    EXPECT_EQ("2001", parts.host);
    EXPECT_EQ("db8::7", parts.portText);

    ASSERT_EQ(P::Port, parseUrl("http://[::1]:99999", kBaseUrl, parts));
    EXPECT_TRUE(parts.bracketed);
    EXPECT_EQ("99999", parts.portText);

    // Nothing is kept from an earlier reading.
    ASSERT_EQ(P::Scheme, parseUrl("ftp://h:1", kBaseUrl, parts));
    EXPECT_TRUE(parts.host.empty());
    EXPECT_FALSE(parts.hasPort);
}

TEST(Url, BlanksAreLeftToTheCallerWhenTheFormSaysSo) {
    UrlForm form = kBaseUrl;
    form.refuseBlanks = false;
    UrlParts parts;
    // The host "a b" is for the caller's host rules to refuse in its words.
    ASSERT_EQ(P::None, parseUrl("http://a b", form, parts));
    EXPECT_EQ("a b", parts.host);
    // A NUL inside brackets is never an address, whatever the form: the
    // resolver would see the text cut short.
    EXPECT_EQ(P::NotIpv6, parseUrl(std::string("http://[::1\0x]", 14), form, parts));
}

TEST(Url, PortIsOneToFiveDigitsFrom1To65535) {
    const struct {
        const char* text;
        int port;  // 0: refused
    } cases[] = {
        {"1", 1},         {"80", 80},    {"0080", 80}, {"00080", 80},
        {"65535", 65535}, {"000080", 0}, {"0", 0},     {"00000", 0},
        {"65536", 0},     {"99999", 0},  {"", 0},      {"+80", 0},
        {"-1", 0},        {" 80", 0},    {"8o", 0},    {"18446744073709551697", 0},
    };
    for (const auto& c : cases) {
        std::uint16_t port = 7;
        EXPECT_EQ(c.port != 0, parsePort(c.text, port)) << c.text;
        EXPECT_EQ(c.port != 0 ? c.port : 7, port) << c.text;
    }
}

TEST(Url, TargetAndHostAsSent) {
    EXPECT_EQ("/", targetOf(""));
    EXPECT_EQ("/", targetOf("#frag"));
    EXPECT_EQ("/?x=1", targetOf("?x=1#f"));
    EXPECT_EQ("/a/b?c", targetOf("/a/b?c"));
    EXPECT_EQ("//x", targetOf("//x"));
    EXPECT_EQ("h", bracketedHost("h"));
    EXPECT_EQ("[::1]", bracketedHost("::1"));
}

TEST(Url, KeptUrlHoldsWhatARequestNeeds) {
    UrlParts parts;
    ASSERT_EQ(P::None, parseUrl("HTTPS://[::1]:18443", kBaseUrl, parts));
    const Url kept(parts);
    EXPECT_EQ("https", kept.scheme);
    EXPECT_EQ("::1", kept.host);
    EXPECT_EQ(18443, kept.port);
}

}  // namespace
}  // namespace appcheck
