// The proxy's answer to CONNECT on arbitrary bytes, delivered in receives
// whose sizes the input chooses, and a second time in one receive. The
// tunnel opens only on a 2xx whose head is all that arrived (its framing
// fields ignored, no byte after it); every refusal names its kind and says
// why in one bounded line of printable ASCII that never repeats the
// credentials; 401 and 407 are the proxy's refusal of credentials, 500, 502,
// 503 and 504 a service it could not reach; how the stream is cut changes
// nothing but whether bytes after the head were seen.
//
// Input: byte 0 holds options: bits 0-3 the number n (0..15) of
// segment-size bytes that follow (each a receive of 1..256 bytes, used in
// turn), bit 4 a small head limit (so that it is reachable), bit 5 a proxy
// with credentials. The rest is the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "http/http_error.h"
#include "http/proxy.h"
#include "http/proxy_answer.h"
#include "http/response_reader.h"
#include "primitives/ascii.h"

namespace {

using appcheck::HttpError;
using appcheck::fuzz::require;

constexpr const char* kAuthority = "service.example:8443";
// "secretuser:s3cr3t@pw"
constexpr const char* kSecrets[] = {"secretuser", "s3cr3t@pw", "c2VjcmV0dXNlcjpzM2NyM3RAcHc="};
constexpr std::size_t kMaxDetailBytes = 1024;

class SegmentedSource : public appcheck::ByteSource {
public:
    SegmentedSource(std::string_view stream, std::vector<std::size_t> segmentSizes)
        : stream_(stream), segmentSizes_(std::move(segmentSizes)) {}

    appcheck::ReceiveResult receive(char* buffer, std::size_t capacity) override {
        require(capacity > 0, "the reader offers room to receive into");
        const std::string_view rest = stream_.substr(delivered_);
        if (rest.empty()) return {0, HttpError::None};
        std::size_t count = segmentSizes_.empty() ? capacity : segmentSizes_[next_++ % segmentSizes_.size()];
        count = std::min({count, capacity, rest.size()});
        std::memcpy(buffer, rest.data(), count);
        delivered_ += count;
        return {count, HttpError::None};
    }

    std::string_view delivered() const { return stream_.substr(0, delivered_); }

private:
    std::string_view stream_;
    std::vector<std::size_t> segmentSizes_;
    std::size_t delivered_ = 0;
    std::size_t next_ = 0;
};

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

void checkAnswer(const appcheck::ConnectAnswer& answer, const SegmentedSource& source, bool credentials) {
    const HttpError error = answer.failure.error;
    const std::string& detail = answer.failure.detail;
    require(error == HttpError::None || error == HttpError::ProxyAuthentication || error == HttpError::ProxyRefused ||
                error == HttpError::ProxyProtocol || error == HttpError::ProxyAnswerTooLarge,
            "every outcome is the tunnel or a proxy failure");
    require(detail.empty() == (error == HttpError::None), "a refusal says why, an open tunnel says nothing");
    require(detail.size() <= kMaxDetailBytes, "the reason is bounded");
    require(std::all_of(detail.begin(), detail.end(), [](char c) { return c >= 0x20 && c < 0x7f; }),
            "the reason is one line of printable ASCII");
    if (credentials) {
        for (const char* secret : kSecrets) {
            require(detail.find(secret) == std::string::npos, "the reason never repeats the credentials");
        }
    }
    const int status = answer.status;
    if (error == HttpError::None) {
        require(status >= 200 && status <= 299, "only a 2xx opens the tunnel");
        const std::string_view head = source.delivered();
        require(endsWith(head, "\n\n") || endsWith(head, "\n\r\n"), "nothing after the head was taken");
        return;
    }
    if (error == HttpError::ProxyProtocol || error == HttpError::ProxyAnswerTooLarge) return;
    require(status >= 200 && status <= 599, "a refusal carries the final status");
    if (status == 401 || status == 407) {
        require(error == HttpError::ProxyAuthentication, "401 and 407 refuse the credentials");
    } else if (status == 500 || status == 502 || status == 503 || status == 504) {
        require(error == HttpError::ProxyRefused &&
                    detail.find("could not reach the service " + std::string(kAuthority)) != std::string::npos,
                "a 5xx from the proxy says it could not reach the service");
    } else {
        require(error == HttpError::ProxyRefused && status >= 300, "any other status refuses the tunnel");
    }
    require(detail.find("status " + std::to_string(status)) != std::string::npos, "the reason gives the status");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t options = data[0];
    const std::size_t segmentCount = std::min<std::size_t>(options & 0x0f, size - 1);
    std::vector<std::size_t> segmentSizes;
    for (std::size_t i = 0; i < segmentCount; ++i) segmentSizes.push_back(std::size_t{data[1 + i]} + 1);
    const std::size_t maxHeadBytes = (options & 0x10) != 0 ? 256 : 64 * 1024;
    const bool credentials = (options & 0x20) != 0;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1 + segmentCount), size - 1 - segmentCount);

    const std::optional<appcheck::ProxyConfig> proxy = appcheck::parseProxyUrl(
        credentials ? "http://secretuser:s3cr3t%40pw@proxy.example:3128" : "http://proxy.example:3128");
    require(proxy.has_value(), "the fixed proxy URL reads");

    SegmentedSource segmented(stream, segmentSizes);
    const appcheck::ConnectAnswer cut = appcheck::readConnectAnswer(segmented, *proxy, kAuthority, maxHeadBytes);
    checkAnswer(cut, segmented, credentials);

    SegmentedSource whole(stream, {});
    const appcheck::ConnectAnswer once = appcheck::readConnectAnswer(whole, *proxy, kAuthority, maxHeadBytes);
    checkAnswer(once, whole, credentials);

    // Bytes after the head show in one cut and not in another; nothing
    // else may depend on the cut.
    if (cut.failure.error != HttpError::ProxyProtocol && once.failure.error != HttpError::ProxyProtocol) {
        require(cut.failure.error == once.failure.error && cut.status == once.status &&
                    cut.failure.detail == once.failure.detail,
                "how the stream is cut changes nothing");
    }

    // The schemes a 407's challenges name are tokens.
    const std::vector<std::string> schemes = appcheck::challengeSchemes({std::string(stream)});
    for (const std::string& scheme : schemes) {
        require(!scheme.empty() && std::all_of(scheme.begin(), scheme.end(), appcheck::isTokenChar),
                "a scheme is a token");
    }
    return 0;
}
