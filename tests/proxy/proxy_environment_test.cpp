// How the console program picks its proxy from the environment, as curl
// does: which variable serves which scheme, that an empty one counts as
// unset, and which hosts no_proxy keeps away from the proxy.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "app/proxy_environment.h"

namespace appcheck {
namespace {

struct NoProxyCase {
    const char* host;
    const char* noProxy;
    bool matches;
};

TEST(NoProxy, MatchesAsCurlDoes) {
    const NoProxyCase cases[] = {
        {"service.example", "*", true},
        {"127.0.0.1", "*", true},
        {"service.example", "", false},
        {"service.example", "service.example", true},
        {"SERVICE.Example", "service.example", true},       // case ignored
        {"api.service.example", "service.example", true},   // a subdomain
        {"api.service.example", ".service.example", true},  // leading dot
        {"service.example", ".service.example", true},
        {"service.example.", "service.example", true},     // the host's trailing dot
        {"service.example", "service.example.", true},     // the entry's trailing dot
        {"notservice.example", "service.example", false},  // a suffix that is not a domain
        {"service.example", "api.service.example", false},
        {"service.example", "other.example, service.example", true},
        {"service.example", "other.example,,service.example", true},
        {"service.example", " other.example ,\tservice.example ", true},
        {"service.example", "service.example:443", false},  // an entry with a port matches nothing, as in curl
        {"service.example", "a,*", false},                  // "*" only as the whole list
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "127.0.0.0/8", true},  // CIDR
        {"10.1.2.3", "10.0.0.0/16", false},
        {"10.0.255.3", "10.0.0.0/16", true},
        {"10.0.0.3", "10.0.0.0/33", false},
        {"127.0.0.1", "localhost", false},  // names never match addresses
        {"localhost", "127.0.0.1", false},
        {"::1", "::1", true},
        {"::1", "[::1]", false},  // as in curl: no brackets in the list
        {"2001:db8::7", "2001:db8::/32", true},
        {"2001:db9::7", "2001:db8::/32", false},
        {"2001:db8::7", "2001:db8::", false},
        {"::1", "127.0.0.1", false},
    };
    for (const NoProxyCase& c : cases) {
        EXPECT_EQ(c.matches, noProxyMatches(c.host, c.noProxy))
            << "host " << c.host << ", no_proxy \"" << c.noProxy << "\"";
    }
}

TEST(NoProxy, BlanksAloneSeparateEntriesAndAreFlagged) {
    struct Case {
        const char* noProxy;
        bool matches;  // for service.example
        bool blankSeparated;
    };
    const Case cases[] = {
        {"other.example service.example", true, true},
        {"service.example other.example", true, true},  // flagged after the match as well
        {"other.example\tservice.example", true, true},
        {"other.example   127.0.0.1", false, true},
        {"other.example , service.example", true, false},
        {" other.example,service.example ", true, false},
        {"other.example,, x.example y.example", false, true},
        {"service.example", true, false},
    };
    for (const Case& c : cases) {
        bool blankSeparated = !c.blankSeparated;
        EXPECT_EQ(c.matches, noProxyMatches("service.example", c.noProxy, &blankSeparated)) << c.noProxy;
        EXPECT_EQ(c.blankSeparated, blankSeparated) << c.noProxy;
    }
}

struct ChoiceCase {
    const char* what;
    const char* baseUrl;
    std::map<std::string, std::string> environment;
    const char* proxy;     // expected ProxyChoice::proxy
    const char* variable;  // expected ProxyChoice::variable
    bool bypassed;
};

ProxyChoice expectChoice(const ChoiceCase& c) {
    const ProxyChoice choice = proxyFromEnvironment(c.baseUrl, [&c](const char* name) -> const char* {
        const auto found = c.environment.find(name);
        return found == c.environment.end() ? nullptr : found->second.c_str();
    });
    EXPECT_EQ(c.proxy, choice.proxy) << c.what;
    EXPECT_EQ(c.variable, choice.variable) << c.what;
    EXPECT_EQ(c.bypassed, choice.bypassed) << c.what;
    return choice;
}

TEST(ProxyFromEnvironment, EachSchemeHasItsVariables) {
    const ChoiceCase cases[] = {
        {"nothing set", "https://service.example", {}, "", "", false},
        {"https_proxy",
         "https://service.example",
         {{"https_proxy", "http://p:3128"}},
         "http://p:3128",
         "https_proxy",
         false},
        {"HTTPS_PROXY",
         "https://service.example",
         {{"HTTPS_PROXY", "http://P:3128"}},
         "http://P:3128",
         "HTTPS_PROXY",
         false},
        {"lower case first",
         "https://service.example",
         {{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:1"}},
         "http://lower:1",
         "https_proxy",
         false},
        {"an https service ignores http_proxy",
         "https://service.example",
         {{"http_proxy", "http://p:1"}},
         "",
         "",
         false},
        {"http_proxy", "http://service.example", {{"http_proxy", "http://p:1"}}, "http://p:1", "http_proxy", false},
        // A CGI environment can set HTTP_PROXY from a request header.
        {"never HTTP_PROXY", "http://service.example", {{"HTTP_PROXY", "http://evil:1"}}, "", "", false},
        {"an http service ignores https_proxy",
         "http://service.example",
         {{"https_proxy", "http://p:1"}},
         "",
         "",
         false},
        {"no scheme reads as http://",
         "https://service.example",
         {{"https_proxy", "p.example:3128"}},
         "http://p.example:3128",
         "https_proxy",
         false},
        {"no_proxy bypasses",
         "https://api.service.example:8443",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "service.example"}},
         "",
         "no_proxy",
         true},
        {"NO_PROXY bypasses",
         "https://127.0.0.1:18443",
         {{"https_proxy", "http://p:1"}, {"NO_PROXY", "localhost,127.0.0.1"}},
         "",
         "NO_PROXY",
         true},
        {"no_proxy first, even when it names nothing",
         "https://127.0.0.1",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "other.example"}, {"NO_PROXY", "*"}},
         "http://p:1",
         "https_proxy",
         false},
        {"no_proxy of an IPv6 service",
         "https://[::1]:18443",
         {{"https_proxy", "http://p:1"}, {"no_proxy", "::1"}},
         "",
         "no_proxy",
         true},
        {"a base URL that does not parse", "ftp://service.example", {{"https_proxy", "http://p:1"}}, "", "", false},
    };
    for (const ChoiceCase& c : cases) expectChoice(c);
}

// An empty variable counts as unset, as curl reads them: the other case of
// the name is then in force, never "no proxy" where a proxy is set.
TEST(ProxyFromEnvironment, AnEmptyVariableCountsAsUnset) {
    const char* https = "https://service.example";
    const ChoiceCase cases[] = {
        {"https_proxy empty, HTTPS_PROXY unset", https, {{"https_proxy", ""}}, "", "", false},
        {"https_proxy empty, HTTPS_PROXY empty", https, {{"https_proxy", ""}, {"HTTPS_PROXY", ""}}, "", "", false},
        {"https_proxy empty, HTTPS_PROXY set",
         https,
         {{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:1"}},
         "http://upper:1",
         "HTTPS_PROXY",
         false},
        {"https_proxy unset, HTTPS_PROXY empty", https, {{"HTTPS_PROXY", ""}}, "", "", false},
        {"https_proxy set, HTTPS_PROXY empty",
         https,
         {{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", ""}},
         "http://lower:1",
         "https_proxy",
         false},
        {"http_proxy empty, HTTP_PROXY set: still never HTTP_PROXY",
         "http://service.example",
         {{"http_proxy", ""}, {"HTTP_PROXY", "http://evil:1"}},
         "",
         "",
         false},
        {"no_proxy empty, NO_PROXY names the host",
         https,
         {{"https_proxy", "http://p:1"}, {"no_proxy", ""}, {"NO_PROXY", "service.example"}},
         "",
         "NO_PROXY",
         true},
        {"no_proxy empty, NO_PROXY empty",
         https,
         {{"https_proxy", "http://p:1"}, {"no_proxy", ""}, {"NO_PROXY", ""}},
         "http://p:1",
         "https_proxy",
         false},
        {"no_proxy unset, NO_PROXY empty",
         https,
         {{"https_proxy", "http://p:1"}, {"NO_PROXY", ""}},
         "http://p:1",
         "https_proxy",
         false},
        {"no_proxy names another host, NO_PROXY this one: no_proxy rules",
         https,
         {{"https_proxy", "http://p:1"}, {"no_proxy", "other.example"}, {"NO_PROXY", "service.example"}},
         "http://p:1",
         "https_proxy",
         false},
        {"no_proxy names the host, NO_PROXY empty",
         https,
         {{"https_proxy", "http://p:1"}, {"no_proxy", "service.example"}, {"NO_PROXY", ""}},
         "",
         "no_proxy",
         true},
        {"both proxy variables empty, no_proxy set",
         https,
         {{"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"no_proxy", "service.example"}},
         "",
         "",
         false},
    };
    for (const ChoiceCase& c : cases) expectChoice(c);
}

TEST(ProxyFromEnvironment, ABlankSeparatedNoProxyIsSplitWithAWarning) {
    const ChoiceCase bypassed = {"blank-separated no_proxy",
                                 "https://127.0.0.1:18443",
                                 {{"https_proxy", "http://p:1"}, {"no_proxy", "example.com 127.0.0.1"}},
                                 "",
                                 "no_proxy",
                                 true};
    const ProxyChoice choice = expectChoice(bypassed);
    EXPECT_EQ("no_proxy: entries separated by blanks are read as separate entries; separate them with commas",
              choice.warning);
    const ChoiceCase commas = {"comma-separated NO_PROXY",
                               "https://127.0.0.1:18443",
                               {{"https_proxy", "http://p:1"}, {"NO_PROXY", "example.com, 127.0.0.1"}},
                               "",
                               "NO_PROXY",
                               true};
    EXPECT_EQ("", expectChoice(commas).warning);
}

}  // namespace
}  // namespace appcheck
