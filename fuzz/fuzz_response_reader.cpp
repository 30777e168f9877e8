// The response reader on arbitrary bytes, delivered in receives whose sizes
// the input chooses. The same bytes are read a second time in the largest
// receives the reader accepts: how the stream is cut must never change what
// is read, and the body never outgrows its bound.
//
// Input: byte 0 holds options: bits 0-3 the number n (0..15) of segment-size
// bytes that follow (each gives a receive of 1..256 bytes, used in turn),
// bit 4 small limits (so the header and body bounds are reachable), bit 5 a
// receive error in place of the end of the stream. The rest is the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "http/http_client.h"
#include "http/http_response.h"
#include "http/response_reader.h"

namespace {

using appcheck::HttpError;
using appcheck::fuzz::require;

class SegmentedSource : public appcheck::ByteSource {
public:
    SegmentedSource(std::string_view stream, std::vector<std::size_t> segmentSizes, bool failAtEnd)
        : stream_(stream), segmentSizes_(std::move(segmentSizes)), failAtEnd_(failAtEnd) {}

    appcheck::ReceiveResult receive(char* buffer, std::size_t capacity) override {
        require(capacity > 0, "the reader offers room to receive into");
        if (stream_.empty()) return {0, failAtEnd_ ? HttpError::Receive : HttpError::None};
        std::size_t count = segmentSizes_.empty() ? capacity : segmentSizes_[next_++ % segmentSizes_.size()];
        count = std::min({count, capacity, stream_.size()});
        std::memcpy(buffer, stream_.data(), count);
        stream_.remove_prefix(count);
        return {count, HttpError::None};
    }

private:
    std::string_view stream_;
    std::vector<std::size_t> segmentSizes_;
    bool failAtEnd_;
    std::size_t next_ = 0;
};

struct ReadResult {
    bool headersRead = false;
    bool complete = false;
    bool reusable = false;
    HttpError error = HttpError::None;
    appcheck::HttpResponse response;
    std::string body;
};

ReadResult readAll(appcheck::ByteSource& source, std::size_t maxHeaderBytes, std::size_t maxBodyBytes) {
    ReadResult result;
    appcheck::ResponseReader reader(source, maxHeaderBytes, maxBodyBytes);
    result.headersRead = reader.readHeaders(result.response);
    result.complete = result.headersRead && reader.readBody(result.response, result.body);
    result.error = reader.error();
    result.reusable = reader.reusable(result.response);

    // One reader, one response: nothing more comes of it.
    appcheck::HttpResponse another;
    std::string anotherBody;
    require(!reader.readHeaders(another) && !reader.readBody(another, anotherBody) && anotherBody.empty(),
            "a reader reads one response only");
    require(!reader.reusable(result.response), "a reader used out of order is not reusable");
    require(result.complete || reader.error() == result.error, "a failure keeps its first reason");
    require(reader.bufferedBytes() <= appcheck::ResponseReader::kReceiveBytes, "the buffer holds one receive");

    require(result.complete == (result.error == HttpError::None), "an error is reported exactly on failure");
    require(result.body.size() <= maxBodyBytes, "the body stays within its bound");
    require(result.response.received == result.body.size(), "the received count matches the body");
    if (result.complete) {
        require(result.response.status >= 200 && result.response.status <= 599, "a final status was result");
        if (result.response.chunked) {
            require(result.response.lastChunk, "a complete chunked body saw its last chunk");
        }
    }
    if (result.reusable) {
        require(result.complete && result.response.minorVersion >= 1 && reader.bufferedBytes() == 0,
                "only a complete HTTP/1.1 response with nothing after it leaves the connection reusable");
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t options = data[0];
    const std::size_t sizeBytes = std::min<std::size_t>(options & 0x0f, size - 1);
    const bool smallLimits = (options & 0x10) != 0;
    const bool failAtEnd = (options & 0x20) != 0;
    std::vector<std::size_t> segmentSizes;
    for (std::size_t i = 0; i < sizeBytes; ++i) segmentSizes.push_back(std::size_t{data[1 + i]} + 1);
    const std::string_view stream(reinterpret_cast<const char*>(data + 1 + sizeBytes), size - 1 - sizeBytes);

    const appcheck::HttpClient defaults{appcheck::Environment::real()};
    const std::size_t maxHeaderBytes = smallLimits ? 256 : defaults.maxHeaderBytes;
    const std::size_t maxBodyBytes = smallLimits ? 512 : defaults.maxBodyBytes;

    SegmentedSource segmented(stream, segmentSizes, failAtEnd);
    const ReadResult cut = readAll(segmented, maxHeaderBytes, maxBodyBytes);
    SegmentedSource whole(stream, {}, failAtEnd);
    const ReadResult uncut = readAll(whole, maxHeaderBytes, maxBodyBytes);

    require(cut.headersRead == uncut.headersRead && cut.complete == uncut.complete && cut.error == uncut.error,
            "what is read does not depend on how the stream is cut");
    if (cut.headersRead) {
        require(cut.response.status == uncut.response.status && cut.response.headers == uncut.response.headers &&
                    cut.response.chunked == uncut.response.chunked &&
                    cut.response.minorVersion == uncut.response.minorVersion,
                "the head read does not depend on how the stream is cut");
    }
    // After a failure the partial body is discarded, and how much of it came
    // in does depend on the cuts.
    if (cut.complete) require(cut.body == uncut.body, "the body does not depend on how the stream is cut");
    return 0;
}
