// The signed parameter text: what goes after "?" in every request.

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "primitives/nonce.h"
#include "service/exchange/service_request.h"
#include "tests/support/queries.h"
#include "tests/support/service_fixture.h"
#include "tests/support/simulated_environment.h"

namespace appcheck {
namespace {

using namespace test;  // the loopback service, the test key and settings

// Checks the query text that signParams builds, without sending anything. The parameters pass
// through collectParams, which puts in the nonce and the time and encrypts each value; the pairs
// are then joined in name order, and the encrypted MD5 of that text plus "&" and the app key is
// appended as "s". The tests split the text with the service's parser and open the values with the
// test key. A simulated environment fixes the clock and the random strings where exact results
// matter, and signInput and lastSignComplete describe the latest signing.
constexpr std::int64_t kClock = 1700000000;

// A request on the client's path, its clock fixed.
struct FixedClockRequest {
    // The path is built before the clock is set, which works because the time is read at each
    // signing and not at construction.
    explicit FixedClockRequest(const Settings& settings, std::int64_t clock = kClock) : path(settings, environment) {
        environment.setWallSeconds(clock);
    }
    // Must stay declared before path: members are initialised in this order and destroyed in
    // reverse, so the environment exists for as long as the path that uses it.
    SimulatedEnvironment environment;
    ClientPath path;
};

// Built on the first call and then shared by the tests, so one that needs different settings
// changes a copy.
const Settings& settings() {
    static const Settings value = testSettings(testKey(), "http://127.0.0.1:9");
    return value;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The parser expects a whole request target, hence the made-up path in front of the text.
Pairs splitPairs(const std::string& text) { return parseReceivedRequest("/X?" + text, testKey(), "").pairs; }

// Keeps order and duplicates, which a map would lose; "s" can occur twice, once as a parameter and
// once as the signature.
std::vector<std::string> namesOf(const Pairs& pairs) {
    std::vector<std::string> names;
    for (const auto& pair : pairs) names.push_back(pair.first);
    return names;
}

// A value that fails to open becomes a visible marker, so the comparison fails with a readable
// text.
std::string open(const std::string& encrypted) { return testKey().open(encrypted).value_or("<does not open>"); }

// Everything before the last "&s=": the text the signature covers.
std::string signedPart(const std::string& text) { return text.substr(0, text.rfind("&s=")); }

TEST(SignedParameterText, WithoutParametersIsNonceTimeAndSignature) {
    FixedClockRequest fixed(settings());
    ServiceRequest& request = fixed.path.request;
    const std::string text = request.signParams(request.params());

    EXPECT_EQ(text.size(), 532u);
    EXPECT_EQ(text.find('%'), std::string::npos) << "nothing is percent-encoded";
    const Pairs pairs = splitPairs(text);
    ASSERT_EQ(namesOf(pairs), (std::vector<std::string>{"safe_code", "t", "s"}));
    // One encrypted block is 128 bytes, and Base64 turns 128 bytes into 43 groups of 4 characters,
    // which is 172.
    for (const auto& pair : pairs) EXPECT_EQ(pair.second.size(), 172u) << pair.first;

    EXPECT_EQ(open(pairs[0].second), request.safeCode());
    EXPECT_EQ(open(pairs[1].second), "1700000000");

    // The signature covers the encrypted values as they are sent, not the plain ones, so the
    // expected input is rebuilt from the pairs before they are opened.
    const std::string joined = "safe_code=" + pairs[0].second + "&t=" + pairs[1].second;
    EXPECT_EQ(request.signInput(), joined + "&" + settings().appKey);
    EXPECT_EQ(open(pairs[2].second), referenceMd5Hex(joined + "&" + settings().appKey));
    EXPECT_EQ(text.find(settings().appKey), std::string::npos) << "the app key is never sent";
    EXPECT_TRUE(request.lastSignComplete());
}

TEST(SignedParameterText, TimeIsTheDecimalOfTheWholeClock) {
    // The smallest 64-bit value is included because it has no positive counterpart: code that
    // negated it to print the digits would overflow.
    const struct {
        std::int64_t clock;
        const char* text;
    } cases[] = {
        {0, "0"},
        {-1, "-1"},
        {2147483647, "2147483647"},
        {2147483648, "2147483648"},  // past 2038: no wrap
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        FixedClockRequest fixed(settings(), c.clock);
        ServiceRequest& request = fixed.path.request;
        const Pairs pairs = splitPairs(request.signParams({}));
        ASSERT_EQ(pairs.size(), 3u);
        EXPECT_EQ(open(pairs[1].second), c.text) << "clock " << c.clock;
    }
}

TEST(SignedParameterText, OperationParametersSortEncryptAndSign) {
    FixedClockRequest fixed(settings());
    ServiceRequest& request = fixed.path.request;
    request.setParam("b", "2");
    request.setParam("ab", "3");
    request.setParam("a", "1");
    request.setParam("Z", "4");
    request.setParam("s", "5");             // an ordinary pair, not the signature
    request.setParam("safe_code", "mine");  // replaced by the nonce
    request.setParam("t", "mine too");      // replaced by the clock
    request.setParam("", "dropped");        // neither sent nor signed
    request.setParam("empty", "");          // sent as the encryption of ""
    request.setParam("b", "2 again");       // replaces the first value

    const std::string text = request.signParams(request.params());
    const Pairs pairs = splitPairs(text);
    // Names sort by byte value, so "Z" comes before "a", and "s" before "safe_code". The signature
    // is appended after sorting, which is why a second "s" ends the list.
    ASSERT_EQ(namesOf(pairs), (std::vector<std::string>{"Z", "a", "ab", "b", "empty", "s", "safe_code", "t", "s"}));
    // Holds eight values for nine pairs; the signature is left out and checked on its own below.
    const std::vector<std::string> opened = {"4", "1", "3", "2 again", "", "5", request.safeCode(), "1700000000"};
    for (std::size_t i = 0; i < opened.size(); ++i) {
        EXPECT_EQ(open(pairs[i].second), opened[i]) << pairs[i].first;
        // Even the empty value fills a whole block, so its length gives nothing away about being
        // empty.
        EXPECT_EQ(pairs[i].second.size(), 172u) << pairs[i].first;
    }
    EXPECT_EQ(open(pairs.back().second), referenceMd5Hex(signedPart(text) + "&" + settings().appKey));
    EXPECT_EQ(request.signInput(), signedPart(text) + "&" + settings().appKey);

    // The object's own parameters keep what was set.
    const ParamMap expectedParams = {{"", "dropped"},  {"Z", "4"},    {"a", "1"}, {"ab", "3"},
                                     {"b", "2 again"}, {"empty", ""}, {"s", "5"}, {"safe_code", "mine"},
                                     {"t", "mine too"}};
    EXPECT_EQ(request.params(), expectedParams);
}

TEST(SignedParameterText, CollectedMapReplacesNonceAndTimeAndDropsEmptyNames) {
    FixedClockRequest fixed(settings());
    ServiceRequest& request = fixed.path.request;
    // Calls the collecting step alone: the result is already encrypted but has no "s" yet, since
    // signParams adds that later.
    const ParamMap collected = request.collectParams({{"", "x"}, {"safe_code", "mine"}, {"t", "1"}, {"u", "v"}});
    std::vector<std::string> names;
    for (const auto& entry : collected) names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"safe_code", "t", "u"}));
    EXPECT_EQ(open(collected.at("safe_code")), request.safeCode());
    EXPECT_EQ(open(collected.at("t")), "1700000000");
    EXPECT_EQ(open(collected.at("u")), "v");
}

TEST(SignedParameterText, ValuesAreEncryptedOverTheirWholeLength) {
    std::string allBytes;
    for (int i = 0; i < 300; ++i) allBytes.push_back(static_cast<char>(i % 256));
    // Each block carries up to 117 bytes, and a value that ends exactly on a block boundary gets
    // one more, empty block. So 117 bytes give 2 blocks, 256 bytes or 344 characters, and 300
    // bytes split into 117 + 117 + 66, 384 bytes or 512 characters. The explicit lengths given to
    // std::string keep the NUL bytes, at which a plain literal would be cut off.
    const struct {
        const char* why;
        std::string value;
        std::size_t encryptedLength;
    } cases[] = {
        {"NUL bytes inside", std::string("a\0b\0c", 5), 172},
        {"a NUL byte first", std::string("\0tail", 5), 172},
        {"117 bytes take a second, empty block", std::string(117, 'x'), 344},
        {"300 bytes of every value, NULs included", allBytes, 512},
    };
    for (const auto& c : cases) {
        FixedClockRequest fixed(settings());
        ServiceRequest& request = fixed.path.request;
        request.setParam("blob", c.value);
        const Pairs pairs = splitPairs(request.signParams(request.params()));
        ASSERT_EQ(pairs.size(), 4u) << c.why;
        // "blob" sorts before "safe_code", so the value under test is the first pair.
        ASSERT_EQ(pairs[0].first, "blob");
        EXPECT_EQ(pairs[0].second.size(), c.encryptedLength) << c.why;
        EXPECT_EQ(open(pairs[0].second), c.value) << c.why;
    }
}

TEST(SignedParameterText, EverySigningReadsTheClockAndEncryptsAfresh) {
    FixedClockRequest fixed(settings());
    ServiceRequest& request = fixed.path.request;
    const std::string first = request.signParams({});
    // Copied now, because the next signing replaces the text that signInput returns.
    const std::string firstInput = request.signInput();
    fixed.environment.advance(std::chrono::seconds(5));
    const std::string second = request.signParams({});

    EXPECT_NE(first, second);
    EXPECT_NE(firstInput, request.signInput());
    const Pairs pairs = splitPairs(second);
    EXPECT_EQ(open(pairs[0].second), request.safeCode()) << "one nonce for the object's whole life";
    EXPECT_EQ(open(pairs[1].second), "1700000005");
    EXPECT_EQ(open(pairs[2].second), referenceMd5Hex(signedPart(second) + "&" + settings().appKey));
}

// A key text that does not load is never handed to a request: the one
// reader refuses it, with the reason the settings check gives.
TEST(SignedParameterText, AKeyThatDoesNotLoadLeavesTheSigningIncomplete) {
    const Result<RsaPublicKey> key = RsaPublicKey::parsePem("not a key");
    EXPECT_FALSE(key.has_value());
    EXPECT_EQ(key.error().rfind("the RSA public key could not be loaded", 0), 0u) << key.error();
    Settings broken = settings();
    broken.publicKey = "not a key";
    // Reports the problem as a return value, whereas building a ClientPath from such settings
    // throws it.
    const std::optional<InvalidSettings> refused = findSettingProblem(broken);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->setting(), "publicKey");
}

// The key a request uses is the one handed over, as the settings check
// parsed it.
TEST(SignedParameterText, AKeyHandedOverIsUsedInPlaceOfTheText) {
    const RsaPublicKey key = *RsaPublicKey::parsePem(settings().publicKey);
    // An empty URL is enough, as this request encrypts, decrypts and signs but is never sent.
    const Url baseUrl;
    ServiceRequest request(settings(), baseUrl, key, Environment::real());
    const Result<std::string> encrypted = request.encrypt("x");
    ASSERT_TRUE(encrypted.has_value()) << encrypted.error();
    EXPECT_EQ(open(*encrypted), "x");
    // The opposite direction: the test key seals as the service does, and the request opens the
    // text with the public key it was given.
    EXPECT_EQ(request.decrypt(testKey().seal("sealed")), "sealed");
    request.signParams({});
    EXPECT_TRUE(request.lastSignComplete());
}

TEST(RequestNonce, IsThirtyTwoLettersAndDiffersBetweenRequests) {
    const ClientPath first(settings(), Environment::real());
    const ClientPath second(settings(), Environment::real());
    EXPECT_EQ(first.request.safeCode().size(), 32u);
    EXPECT_EQ(first.request.safeCode().find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    // Both use the real environment, so a nonce derived from the seconds alone would come out
    // equal here.
    EXPECT_NE(first.request.safeCode(), second.request.safeCode()) << "two requests in the same second";
}

// The clock and the random strings are the request's environment's: equal
// seeds give equal nonces, and "t" is its wall clock.
TEST(RequestNonce, AndTheClockComeFromTheRequestsEnvironment) {
    // Starts 999 milliseconds into the second, so wallSeconds must round down: 1700000000999 ms
    // still reads as 1700000000.
    SimulatedEnvironment one(42, std::int64_t{kClock} * 1000 + 999);
    SimulatedEnvironment same(42);
    SimulatedEnvironment other(43);
    ClientPath first(settings(), one);
    ClientPath second(settings(), same);
    ClientPath third(settings(), other);
    EXPECT_EQ(first.request.safeCode(), second.request.safeCode());
    EXPECT_NE(first.request.safeCode(), third.request.safeCode());
    // Building the two paths has already drawn a nonce from each environment. The next strings
    // agree only if both have used up the same amount of randomness, so a draw added to just one
    // of them would break this.
    EXPECT_EQ(randomString("ab", 16, one), randomString("ab", 16, same));
    EXPECT_EQ(one.wallSeconds(), kClock);
    EXPECT_EQ(open(first.request.collectParams({}).at("t")), std::to_string(kClock));
}

}  // namespace
}  // namespace appcheck
