// The response reader fed from memory: every framing case whole and one byte
// per receive, failures injected at chosen points, and the bounds.

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "http/response_reader.h"
#include "tests/http/framing_cases.h"

namespace appcheck {
namespace {

using test::CompleteCase;
using test::FailingCase;

// Serves bytes at most bytesPerReceive at a time, then ends the stream with
// endWith (None: a clean end of stream).
class MemorySource : public ByteSource {
public:
    MemorySource(std::string bytes, std::size_t bytesPerReceive,
                 HttpError endWith = HttpError::None)
        : bytes_(std::move(bytes)), bytesPerReceive_(bytesPerReceive), endWith_(endWith) {}

    ReceiveResult receive(char* buffer, std::size_t capacity) override {
        ++receives;
        if (position_ == bytes_.size()) return {0, endWith_};
        const std::size_t count = std::min({capacity, bytesPerReceive_, bytes_.size() - position_});
        std::memcpy(buffer, bytes_.data() + position_, count);
        position_ += count;
        return {count, HttpError::None};
    }

    std::size_t receives = 0;

private:
    std::string bytes_;
    std::size_t bytesPerReceive_;
    HttpError endWith_;
    std::size_t position_ = 0;
};

struct Outcome {
    bool complete = false;
    HttpError error = HttpError::None;
    HttpResponse response;
    std::string body;
};

Outcome read(ByteSource& source, std::size_t maxHeaderBytes = 64 * 1024,
             std::size_t maxBodyBytes = 16 * 1024 * 1024) {
    Outcome outcome;
    ResponseReader reader(source, maxHeaderBytes, maxBodyBytes);
    outcome.complete =
        reader.readHeaders(outcome.response) && reader.readBody(outcome.response, outcome.body);
    outcome.error = reader.error();
    return outcome;
}

Outcome read(const std::string& bytes, std::size_t bytesPerReceive) {
    MemorySource source(bytes, bytesPerReceive);
    return read(source);
}

constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

class CompleteResponse : public ::testing::TestWithParam<std::tuple<CompleteCase, std::size_t>> {};

TEST_P(CompleteResponse, ReadsBodyAndHeaders) {
    const auto& [c, bytesPerReceive] = GetParam();
    const Outcome outcome = read(c.response, bytesPerReceive);
    ASSERT_TRUE(outcome.complete) << toString(outcome.error);
    EXPECT_EQ(HttpError::None, outcome.error);
    EXPECT_EQ(c.body, outcome.body);
    EXPECT_EQ(c.body.size(), outcome.response.received);
    EXPECT_EQ(c.status, outcome.response.status);
    EXPECT_EQ(c.chunked, outcome.response.chunked);
    if (!c.headers.empty()) {
        EXPECT_EQ(c.headers, outcome.response.headers);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Framing, CompleteResponse,
    ::testing::Combine(::testing::ValuesIn(test::completeCases()), ::testing::Values(kWhole, 1)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == 1 ? "_BytePerReceive" : "_Whole");
    });

class FailingResponse : public ::testing::TestWithParam<std::tuple<FailingCase, std::size_t>> {};

TEST_P(FailingResponse, FailsWithReason) {
    const auto& [c, bytesPerReceive] = GetParam();
    const Outcome outcome = read(c.response, bytesPerReceive);
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(c.error, outcome.error) << toString(outcome.error);
}

INSTANTIATE_TEST_SUITE_P(
    Framing, FailingResponse,
    ::testing::Combine(::testing::ValuesIn(test::failingCases()), ::testing::Values(kWhole, 1)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == 1 ? "_BytePerReceive" : "_Whole");
    });

TEST(ParseHeaderLine, SplitsAtFirstColonAndTrims) {
    struct {
        const char* line;
        bool split;
        const char* name;
        const char* value;
    } const cases[] = {
        {"Content-Length: 5", true, "Content-Length", "5"},
        {"Content-Length:5", true, "Content-Length", "5"},
        {"Content-Length: \t 12 \t ", true, "Content-Length", "12"},
        {"content-length:  12", true, "content-length", "12"},
        {"Location: http://h:8080/a", true, "Location", "http://h:8080/a"},
        {"X-Empty:", true, "X-Empty", ""},
        {"X-Inner: a  b", true, "X-Inner", "a  b"},
        {"No colon here", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string name;
        std::string value;
        ASSERT_EQ(c.split, parseHeaderLine(c.line, name, value)) << "line: " << c.line;
        if (!c.split) continue;
        EXPECT_EQ(c.name, name) << "line: " << c.line;
        EXPECT_EQ(c.value, value) << "line: " << c.line;
    }
}

TEST(ResponseReaderBuffering, WholeResponseTakesOneReceive) {
    // Reading through a buffer: header lines are not received byte by byte.
    const std::string body = test::patternBytes(8000);
    MemorySource source("HTTP/1.1 200 OK\r\nContent-Length: 8000\r\nX-A: 1\r\nX-B: 2\r\n\r\n" + body,
                        kWhole);
    const Outcome outcome = read(source);
    ASSERT_TRUE(outcome.complete);
    EXPECT_EQ(body, outcome.body);
    EXPECT_EQ(1u, source.receives);
}

TEST(ResponseReaderBuffering, LargeBodyTakesFullSizedReceives) {
    const std::string body = test::patternBytes(1024 * 1024);
    MemorySource source("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + body, kWhole);
    const Outcome outcome = read(source);
    ASSERT_TRUE(outcome.complete);
    EXPECT_EQ(body, outcome.body);
    EXPECT_LE(source.receives, 1024u * 1024u / ResponseReader::kReceiveBytes + 2);
}

// A receive that fails (a reset, a deadline) at a chosen point.
struct InjectedFailure {
    const char* name;
    std::string bytesBeforeFailure;
    bool complete;
    HttpError error;
};

TEST(ResponseReaderFailures, ReceiveFailureAtChosenPoint) {
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const InjectedFailure cases[] = {
        {"before status", "", false, HttpError::Receive},
        {"in headers", "HTTP/1.1 200 OK\r\nContent-Le", false, HttpError::Receive},
        {"in length body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", false,
         HttpError::Receive},
        // A close-delimited body cannot tell a reset from its end but by the error.
        {"in close-delimited body", "HTTP/1.1 200 OK\r\n\r\nhello", false, HttpError::Receive},
        {"in chunk", chunkedHead + "5\r\nhel", false, HttpError::Receive},
        {"after chunk data", chunkedHead + "5\r\nhello", false, HttpError::Receive},
        {"in size line", chunkedHead + "5\r\nhello\r\n0", false, HttpError::Receive},
        // After the zero-size chunk the body is complete; trailers do not matter.
        {"after zero chunk", chunkedHead + "5\r\nhello\r\n0\r\n", true, HttpError::None},
        {"in trailers", chunkedHead + "5\r\nhello\r\n0\r\nX-T: 1\r\n", true, HttpError::None},
        // A complete length-framed body never waits for more.
        {"after length body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true,
         HttpError::None},
    };
    for (const InjectedFailure& c : cases) {
        for (const HttpError failure : {HttpError::Receive, HttpError::Timeout}) {
            MemorySource source(c.bytesBeforeFailure, 3, failure);
            const Outcome outcome = read(source);
            EXPECT_EQ(c.complete, outcome.complete) << c.name;
            EXPECT_EQ(c.complete ? HttpError::None : failure, outcome.error) << c.name;
        }
    }
}

TEST(ResponseReaderLimits, BodyBoundHoldsForEveryFraming) {
    constexpr std::size_t kLimit = 10;
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char* name;
        std::string response;
        bool complete;
    } cases[] = {
        {"length at limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", true},
        {"length past limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789a", false},
        {"close-delimited at limit", "HTTP/1.1 200 OK\r\n\r\n0123456789", true},
        {"close-delimited past limit", "HTTP/1.1 200 OK\r\n\r\n0123456789a", false},
        {"chunks at limit", chunkedHead + "6\r\n012345\r\n4\r\n6789\r\n0\r\n\r\n", true},
        {"chunks past limit", chunkedHead + "6\r\n012345\r\n5\r\n6789a\r\n0\r\n\r\n", false},
        {"one chunk past limit", chunkedHead + "b\r\n0123456789a\r\n0\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        for (const std::size_t bytesPerReceive : {kWhole, std::size_t{1}}) {
            MemorySource source(c.response, bytesPerReceive);
            const Outcome outcome = read(source, 64 * 1024, kLimit);
            EXPECT_EQ(c.complete, outcome.complete) << c.name;
            EXPECT_EQ(c.complete ? HttpError::None : HttpError::TooLarge, outcome.error) << c.name;
            EXPECT_LE(outcome.body.size(), kLimit) << c.name;
        }
    }
}

TEST(ResponseReaderLimits, OversizedChunkFailsBeforeItsData) {
    // The size alone decides: the reader never waits for data it would refuse.
    MemorySource source("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n",
                        kWhole, HttpError::Timeout);
    const Outcome outcome = read(source);
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(HttpError::TooLarge, outcome.error);
}

TEST(ResponseReaderLimits, HeaderBoundCoversTheWholeSection) {
    const std::string head = "HTTP/1.1 200 OK\r\nX-A: 12345\r\n\r\n";  // 32 bytes
    for (const std::size_t bytesPerReceive : {kWhole, std::size_t{1}}) {
        MemorySource fits(head, bytesPerReceive);
        EXPECT_TRUE(read(fits, head.size(), 100).complete);
        MemorySource tooLong(head, bytesPerReceive);
        const Outcome outcome = read(tooLong, head.size() - 1, 100);
        EXPECT_FALSE(outcome.complete);
        EXPECT_EQ(HttpError::TooLarge, outcome.error);
    }
}

TEST(ResponseReaderLimits, EndlessInterimResponsesAreBounded) {
    std::string interim;
    while (interim.size() < 70 * 1024) interim += "HTTP/1.1 100 Continue\r\n\r\n";
    const Outcome outcome = read(interim + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", kWhole);
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(HttpError::TooLarge, outcome.error);
}

TEST(ResponseReaderFraming, NotModifiedAndNoContentIgnoreFramingHeaders) {
    // RFC 9112 section 6.3: these answers end with their header section.
    for (const char* status : {"204 No Content", "304 Not Modified"}) {
        MemorySource source(std::string("HTTP/1.1 ") + status +
                                "\r\nContent-Length: 5\r\n\r\nhello",
                            kWhole, HttpError::Timeout);
        const Outcome outcome = read(source);
        EXPECT_TRUE(outcome.complete) << status;
        EXPECT_EQ("", outcome.body) << status;
    }
}

TEST(ResponseReaderFraming, ChunkStateIsRecorded) {
    const Outcome outcome =
        read("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
             kWhole);
    ASSERT_TRUE(outcome.complete);
    EXPECT_TRUE(outcome.response.lastChunk);
    EXPECT_EQ(0u, outcome.response.chunkRemaining);
    EXPECT_EQ(5u, outcome.response.received);
    EXPECT_EQ(0u, outcome.response.contentLength);
}

TEST(ResponseReaderFraming, BodyWithoutHeadersFails) {
    MemorySource source("hello", kWhole);
    ResponseReader reader(source, 64 * 1024, 100);
    HttpResponse response;
    std::string body;
    EXPECT_FALSE(reader.readBody(response, body));
}

}  // namespace
}  // namespace appcheck
