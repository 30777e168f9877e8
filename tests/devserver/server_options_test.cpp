/*
 * Feeds argument lists to parseServerOptions together with a set of defaults and looks at what
 * comes back: a variant holding either the merged ServerOptions or an error message. Tests first
 * check which of the two it holds, then compare fields or look for a piece of the message, so the
 * wording around that piece is free to change. serverUsage is checked for what it shows of the
 * defaults and what it keeps back.
 */
#include "devserver/server_options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace appcheck {
namespace {

// A valid set that passes without arguments. Its values differ from those the flags set below, so
// a flag that was ignored would show. The TLS files stay empty, which stands for plain HTTP.
ServerOptions defaults() {
    ServerOptions options;
    options.bindAddress = "127.0.0.1";
    options.port = 18080;
    options.keyFile = "/build/dev/private.pem";
    options.appKey = "00112233445566778899aabbccddeeff";
    options.versionApiCode = "0123456789ABCDEF";
    options.announcementApiCode = "FEDCBA9876543210";
    options.latestVersion = "1001";
    options.announcement = "公告";
    return options;
}

TEST(ServerOptions, DefaultsStandWithoutArguments) {
    const auto parsed = parseServerOptions({}, defaults());
    // The message after the check is evaluated only when the check fails, and then the variant
    // does hold a string.
    ASSERT_TRUE(std::holds_alternative<ServerOptions>(parsed)) << std::get<std::string>(parsed);
    const auto& options = std::get<ServerOptions>(parsed);
    EXPECT_EQ(options.port, 18080);
    EXPECT_EQ(options.bindAddress, "127.0.0.1");
    EXPECT_EQ(options.keyFile, "/build/dev/private.pem");
    EXPECT_FALSE(options.showHelp);
}

// Mixes the two forms, a flag followed by its value and flag=value. The announcement code is given
// once in each, which shows that the order decides and not the form.
TEST(ServerOptions, EveryFlagTakesItsValueInEitherForm) {
    const auto parsed = parseServerOptions(
        {"--port", "0", "--bind=0.0.0.0", "--key", "k.pem", "--app-key", "ffeeddccbbaa99887766554433221100",
         "--version-code=AAAAAAAAAAAAAAAA", "--announcement-code", "BBBBBBBBBBBBBBBB", "--latest-version", "2.0",
         "--announcement-file", "notice.txt", "--ready-file=/tmp/ready", "--announcement-code=CCCCCCCCCCCCCCCC",
         "--read-timeout", "90"},
        defaults());
    ASSERT_TRUE(std::holds_alternative<ServerOptions>(parsed)) << std::get<std::string>(parsed);
    const auto& options = std::get<ServerOptions>(parsed);
    // Zero is a valid port, meaning that the system picks one, and must not be taken for a missing
    // value.
    EXPECT_EQ(options.port, 0);
    EXPECT_EQ(options.bindAddress, "0.0.0.0");
    EXPECT_EQ(options.keyFile, "k.pem");
    EXPECT_EQ(options.appKey, "ffeeddccbbaa99887766554433221100");
    EXPECT_EQ(options.versionApiCode, "AAAAAAAAAAAAAAAA");
    EXPECT_EQ(options.announcementApiCode, "CCCCCCCCCCCCCCCC");  // the last one wins
    EXPECT_EQ(options.latestVersion, "2.0");
    // Accepted although the defaults hold an announcement text: text and file exclude each other
    // only when both are given as flags.
    EXPECT_EQ(options.announcementFile, "notice.txt");
    EXPECT_EQ(options.readyFile, "/tmp/ready");
    EXPECT_EQ(options.readTimeoutSeconds, 90);

    // A text value may itself hold "=" and start with "-".
    const auto text = parseServerOptions({"--announcement=a=b", "--latest-version", "-1"}, defaults());
    ASSERT_TRUE(std::holds_alternative<ServerOptions>(text));
    // The split is at the first "=", so the rest of the argument, a=b, is the value.
    EXPECT_EQ(std::get<ServerOptions>(text).announcement, "a=b");
    // The argument after a flag is its value even when it looks like a flag itself.
    EXPECT_EQ(std::get<ServerOptions>(text).latestVersion, "-1");
}

TEST(ServerOptions, RejectsWrongArgumentsNamingTheFlag) {
    struct Case {
        std::vector<std::string> arguments;
        const char* wantInMessage;
    };
    // The numbers sit just outside their ranges: 65536 for the port, 0 and 3601 for the timeout.
    // An app key is 32 lowercase hex digits and a code 16 uppercase ones, so wrong case and wrong
    // length are both tried. The version code FEDCBA9876543210 equals the default announcement
    // code, so the two are compared after merging with the defaults.
    const Case cases[] = {
        {{"--port", "65536"}, "--port"},
        {{"--port", "-1"}, "--port"},
        {{"--port", "80x"}, "--port"},
        {{"--port="}, "--port"},
        {{"--port"}, "--port needs a value"},
        {{"--read-timeout", "0"}, "--read-timeout"},
        {{"--read-timeout", "3601"}, "--read-timeout"},
        {{"--verbose"}, "unknown option --verbose"},
        {{"18080"}, "unknown option 18080"},
        {{"--app-key", "00112233445566778899AABBCCDDEEFF"}, "--app-key"},
        {{"--app-key", "0011223344556677"}, "--app-key"},
        {{"--version-code", "0123456789abcdef"}, "--version-code"},
        {{"--announcement-code", "FEDCBA987654321"}, "--announcement-code"},
        {{"--version-code", "FEDCBA9876543210"}, "must differ"},
        {{"--announcement", "x", "--announcement-file", "f"}, "not both"},
        {{"--bind", ""}, "--bind"},
        {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
        {{"--tls-key", "k.pem"}, "--tls-cert and --tls-key go together"},
        {{"--tls-cert=", "--tls-key", "k.pem"}, "a file name is required"},
        {{"--plain", "--tls-cert", "c.pem", "--tls-key", "k.pem"}, "exclude each other"},
    };
    for (const Case& c : cases) {
        const auto parsed = parseServerOptions(c.arguments, defaults());
        // Naming the first argument requires that no case here has an empty list.
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.arguments.front();
        EXPECT_NE(std::get<std::string>(parsed).find(c.wantInMessage), std::string::npos)
            << std::get<std::string>(parsed);
    }
}

// The TLS pair is set together, from the command line over the defaults, and
// --plain turns a default of HTTPS into plain HTTP.
TEST(ServerOptions, TlsFilesComeAsAPair) {
    ServerOptions httpsDefaults = defaults();
    httpsDefaults.tlsCertFile = "/build/dev/server.pem";
    httpsDefaults.tlsKeyFile = "/build/dev/server-key.pem";
    struct Case {
        std::vector<std::string> arguments;
        // The defaults the arguments are laid over: plain or HTTPS.
        ServerOptions base;
        const char* wantCert;
        const char* wantKey;
    };
    // Either both names are set or both are empty. The order of the two flags does not matter,
    // --no-tls does the same as --plain, and it is accepted where there is no TLS to turn off.
    const Case cases[] = {
        {{}, defaults(), "", ""},
        {{"--tls-cert", "c.pem", "--tls-key=k.pem"}, defaults(), "c.pem", "k.pem"},
        {{}, httpsDefaults, "/build/dev/server.pem", "/build/dev/server-key.pem"},
        {{"--tls-key", "k.pem", "--tls-cert", "c.pem"}, httpsDefaults, "c.pem", "k.pem"},
        {{"--plain"}, httpsDefaults, "", ""},
        {{"--no-tls"}, httpsDefaults, "", ""},
        {{"--no-tls"}, defaults(), "", ""},
    };
    for (const Case& c : cases) {
        const auto parsed = parseServerOptions(c.arguments, c.base);
        ASSERT_TRUE(std::holds_alternative<ServerOptions>(parsed)) << std::get<std::string>(parsed);
        EXPECT_EQ(std::get<ServerOptions>(parsed).tlsCertFile, c.wantCert);
        EXPECT_EQ(std::get<ServerOptions>(parsed).tlsKeyFile, c.wantKey);
    }
    // Defaults holding half a pair cannot serve TLS; the message says what to do.
    ServerOptions half = defaults();
    half.tlsCertFile = "c.pem";
    const auto parsed = parseServerOptions({}, half);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_NE(std::get<std::string>(parsed).find("--plain"), std::string::npos);
    // The same half pair passes with --plain, so the pair is checked after that flag has cleared
    // it.
    EXPECT_TRUE(std::holds_alternative<ServerOptions>(parseServerOptions({"--plain"}, half)));
}

TEST(ServerOptions, HelpShowsTheDefaults) {
    // Help is not an error: the options come back with showHelp set, and printing is left to the
    // caller.
    const auto parsed = parseServerOptions({"--help"}, defaults());
    ASSERT_TRUE(std::holds_alternative<ServerOptions>(parsed));
    EXPECT_TRUE(std::get<ServerOptions>(parsed).showHelp);
    const std::string usage = serverUsage(defaults());
    EXPECT_NE(usage.find("18080"), std::string::npos);
    EXPECT_NE(usage.find("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(usage.find(defaults().appKey), std::string::npos) << "the app key is not shown";
    // The usage text follows the defaults it is given: without TLS files it names plain HTTP, with
    // a pair it names both files.
    EXPECT_NE(usage.find("(default plain HTTP)"), std::string::npos) << usage;
    ServerOptions httpsDefaults = defaults();
    httpsDefaults.tlsCertFile = "/build/dev/server.pem";
    httpsDefaults.tlsKeyFile = "/build/dev/server-key.pem";
    EXPECT_NE(serverUsage(httpsDefaults).find("/build/dev/server.pem and /build/dev/server-key.pem"),
              std::string::npos);
}

}  // namespace
}  // namespace appcheck
