// The response reader fed from memory: every framing case whole and one byte
// per receive, failures injected at chosen points, and the bounds.

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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
    // With endWith left out, the peer appears to close cleanly after the last byte. Passing
    // Receive or Timeout makes the same bytes end in a failed connection instead.
    MemorySource(std::string bytes, std::size_t bytesPerReceive, HttpError endWith = HttpError::None)
        : bytes_(std::move(bytes)), bytesPerReceive_(bytesPerReceive), endWith_(endWith) {}

    // Copies the smallest of the caller's room, the per-receive cap and the bytes left. Five bytes
    // at three per receive arrive as 3, then 2, and the next call returns zero with endWith_.
    // Calls after that return the same again, so the end can be asked for repeatedly.
    ReceiveResult receive(char* buffer, std::size_t capacity) override {
        // Counted before the end check, so a call that finds nothing left counts too. The
        // buffering tests rely on this to notice a needless extra receive.
        ++receives;
        if (position_ == bytes_.size()) return {0, endWith_};
        const std::size_t count = std::min({capacity, bytesPerReceive_, bytes_.size() - position_});
        std::memcpy(buffer, bytes_.data() + position_, count);
        position_ += count;
        return {count, HttpError::None};
    }

    // Bytes handed to the reader, whether it has parsed them or still holds them in its buffer. It
    // equals the length of the message only if the reader took nothing beyond it.
    std::size_t consumed() const { return position_; }
    std::size_t receives = 0;

private:
    std::string bytes_;
    std::size_t bytesPerReceive_;
    HttpError endWith_;
    std::size_t position_ = 0;
};

struct ReadResult {
    bool complete = false;
    HttpError error = HttpError::None;
    HttpResponse response;
    std::string body;
};

// Runs one reader over the source from start to end. The limits default to 64 KiB of headers and
// 16 MiB of body, and tests of the bounds pass their own. The caller keeps the source, so it can
// inspect the receive count afterwards.
ReadResult read(ByteSource& source, std::size_t maxHeaderBytes = 64 * 1024,
                std::size_t maxBodyBytes = 16 * 1024 * 1024) {
    ReadResult outcome;
    ResponseReader reader(source, maxHeaderBytes, maxBodyBytes);
    // The && keeps readBody from running after a header failure, so the body is then empty and the
    // error below is the one readHeaders left.
    outcome.complete = reader.readHeaders(outcome.response) && reader.readBody(outcome.response, outcome.body);
    outcome.error = reader.error();
    return outcome;
}

// Here the second argument is the bytes per receive, while in the overload above it is the header
// limit. The stream ends cleanly and the default limits apply.
ReadResult read(const std::string& bytes, std::size_t bytesPerReceive) {
    MemorySource source(bytes, bytesPerReceive);
    return read(source);
}

// The largest size_t, so it never wins the minimum in MemorySource::receive. The reader's own
// capacity then decides, which means a response larger than that capacity still takes several
// receives.
constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

// Pairs a framing case with a delivery size. The expected result is the same for both sizes,
// because how bytes are split between receives must not change what is parsed.
class CompleteResponse : public ::testing::TestWithParam<std::tuple<CompleteCase, std::size_t>> {};

TEST_P(CompleteResponse, ReadsBodyAndHeaders) {
    const auto& [c, bytesPerReceive] = GetParam();
    const ReadResult outcome = read(c.response, bytesPerReceive);
    ASSERT_TRUE(outcome.complete) << toString(outcome.error);
    EXPECT_EQ(HttpError::None, outcome.error);
    EXPECT_EQ(c.body, outcome.body);
    // The count covers decoded body bytes, not chunk size lines or their line ends, so it must
    // match the body under chunked framing as well.
    EXPECT_EQ(c.body.size(), outcome.response.received);
    EXPECT_EQ(c.status, outcome.response.status);
    EXPECT_EQ(c.chunked, outcome.response.chunked);
    // An empty list in the case means its headers are not compared, not that the response must
    // have none.
    if (!c.headers.empty()) {
        EXPECT_EQ(c.headers, outcome.response.headers);
    }
}

// Combine crosses each case with both sizes, so one new entry in completeCases() adds two tests.
INSTANTIATE_TEST_SUITE_P(Framing, CompleteResponse,
                         ::testing::Combine(::testing::ValuesIn(test::completeCases()), ::testing::Values(kWhole, 1)),
                         [](const auto& info) {
                             // The suffix keeps the two runs of a case apart, as GoogleTest
                             // requires unique names within a suite. It also allows only letters,
                             // digits and underscores, so a case name with a space or hyphen would
                             // be rejected.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == 1 ? "_BytePerReceive" : "_Whole");
                         });

class FailingResponse : public ::testing::TestWithParam<std::tuple<FailingCase, std::size_t>> {};

// Only the failure and its reason are checked. What was parsed or stored before the failure is
// left open here.
TEST_P(FailingResponse, FailsWithReason) {
    const auto& [c, bytesPerReceive] = GetParam();
    const ReadResult outcome = read(c.response, bytesPerReceive);
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(c.error, outcome.error) << toString(outcome.error);
}

// Byte-wise delivery matters for failures too: the reader must reach the same reason when the
// offending bytes come one at a time.
INSTANTIATE_TEST_SUITE_P(Framing, FailingResponse,
                         ::testing::Combine(::testing::ValuesIn(test::failingCases()), ::testing::Values(kWhole, 1)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == 1 ? "_BytePerReceive" : "_Whole");
                         });

// A refused line is judged by the return value alone. Accepted lines keep the case of the name and
// the spaces inside the value, and lose only the blanks around the value: \"a  b\" stays as it is,
// while \" \\t 12 \\t \" becomes \"12\".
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
        {"X-Quote: \"a, b\" \\ (c)", true, "X-Quote", "\"a, b\" \\ (c)"},
        {"X-High: \xe4\xbd\xa0", true, "X-High", "\xe4\xbd\xa0"},
        {"No colon here", false, "", ""},
        {"", false, "", ""},
        // Not field lines: the name must be a token, the value free of controls.
        {": value", false, "", ""},
        {"Content-Length : 5", false, "", ""},
        {" Content-Length: 5", false, "", ""},
        {"\tcontinued", false, "", ""},
        {"X/Y: 1", false, "", ""},
        {"X-A: 1\rX-B: 2", false, "", ""},
        {"X-A: \x7f", false, "", ""},
        {"X-A: a\x1f", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string name;
        std::string value;
        ASSERT_EQ(c.split, parseHeaderLine(c.line, name, value)) << "line: " << c.line;
        // The outputs are not compared after a refusal, so the empty strings in those rows are
        // placeholders and promise nothing about what name and value then hold.
        if (!c.split) continue;
        EXPECT_EQ(c.name, name) << "line: " << c.line;
        EXPECT_EQ(c.value, value) << "line: " << c.line;
    }
}

TEST(ResponseReaderBuffering, WholeResponseTakesOneReceive) {
    // Reading through a buffer: header lines are not received byte by byte.
    const std::string body = test::patternBytes(8000);
    // The head is 57 bytes, so the response is 8057 in all. The test holds only while the reader
    // offers at least that much room in its first receive; a smaller buffer would need a second
    // one.
    MemorySource source("HTTP/1.1 200 OK\r\nContent-Length: 8000\r\nX-A: 1\r\nX-B: 2\r\n\r\n" + body, kWhole);
    const ReadResult outcome = read(source);
    ASSERT_TRUE(outcome.complete);
    EXPECT_EQ(body, outcome.body);
    // Exactly one also shows that the reader stops once the length is met, since asking for the
    // end of the stream would have counted as a second receive.
    EXPECT_EQ(1u, source.receives);
}

TEST(ResponseReaderBuffering, LargeBodyTakesFullSizedReceives) {
    const std::string body = test::patternBytes(1024 * 1024);
    MemorySource source("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + body, kWhole);
    const ReadResult outcome = read(source);
    ASSERT_TRUE(outcome.complete);
    EXPECT_EQ(body, outcome.body);
    // The division gives the receives needed if each one were full, and the 2 leaves room for the
    // head and a partly filled last receive. With a kReceiveBytes of 16384, for example, the bound
    // would be 64 + 2 = 66.
    EXPECT_LE(source.receives, 1024u * 1024u / ResponseReader::kReceiveBytes + 2);
}

// A receive that fails (a reset, a deadline) at a chosen point.
struct InjectedFailure {
    const char* name;
    // Everything the peer delivers before the failure. The failure itself comes on a receive of
    // its own, after the last of these bytes.
    std::string bytesBeforeFailure;
    // True only where the message has already ended by its own framing, so the failure that waits
    // behind it is never seen.
    bool complete;
    HttpError error;
};

// Each point is tried with a reset and with a deadline. The reader must pass on the source's error
// unchanged, and not report a cut message as malformed or as complete.
TEST(ResponseReaderFailures, ReceiveFailureAtChosenPoint) {
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const InjectedFailure cases[] = {
        {"before status", "", false, HttpError::Receive},
        {"in headers", "HTTP/1.1 200 OK\r\nContent-Le", false, HttpError::Receive},
        {"in length body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", false, HttpError::Receive},
        // A close-delimited body cannot tell a reset from its end but by the error.
        {"in close-delimited body", "HTTP/1.1 200 OK\r\n\r\nhello", false, HttpError::Receive},
        {"in chunk", chunkedHead + "5\r\nhel", false, HttpError::Receive},
        {"after chunk data", chunkedHead + "5\r\nhello", false, HttpError::Receive},
        {"in size line", chunkedHead + "5\r\nhello\r\n0", false, HttpError::Receive},
        // The message is not over before its trailer section is: a peer that
        // stops there, or stalls, fails the exchange.
        {"after zero chunk", chunkedHead + "5\r\nhello\r\n0\r\n", false, HttpError::Receive},
        {"in trailers", chunkedHead + "5\r\nhello\r\n0\r\nX-T: 1\r\n", false, HttpError::Receive},
        {"in trailer line", chunkedHead + "5\r\nhello\r\n0\r\nX-T: 1", false, HttpError::Receive},
        // A complete length-framed body never waits for more.
        {"after length body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, HttpError::None},
    };
    for (const InjectedFailure& c : cases) {
        for (const HttpError failure : {HttpError::Receive, HttpError::Timeout}) {
            // Three bytes at a time splits status lines, size lines and line ends across receives,
            // so the failure meets a reader that has already resumed many times.
            MemorySource source(c.bytesBeforeFailure, 3, failure);
            const ReadResult outcome = read(source);
            EXPECT_EQ(c.complete, outcome.complete) << c.name;
            EXPECT_EQ(c.complete ? HttpError::None : failure, outcome.error) << c.name;
        }
    }
}

// The limit is inclusive: ten bytes pass and eleven fail, whether the length is announced, added
// up over chunks or found only by reading to the close.
TEST(ResponseReaderLimits, BodyBoundHoldsForEveryFraming) {
    // Counts body bytes after decoding. Chunks of 6 and 4 make 10 and pass, 6 and 5 make 11 and
    // fail, and the single chunk of size b is 11 in hexadecimal.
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
            const ReadResult outcome = read(source, 64 * 1024, kLimit);
            EXPECT_EQ(c.complete, outcome.complete) << c.name;
            EXPECT_EQ(c.complete ? HttpError::None : HttpError::TooLarge, outcome.error) << c.name;
            // Checked for the failing cases too: a reader that appended first and compared
            // afterwards would leave 11 bytes in the body and fail here.
            EXPECT_LE(outcome.body.size(), kLimit) << c.name;
        }
    }
}

TEST(ResponseReaderLimits, OversizedChunkFailsBeforeItsData) {
    // The size alone decides: the reader never waits for data it would refuse.
    MemorySource source("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n", kWhole, HttpError::Timeout);
    // Hexadecimal 1000001 is 16777217, one more than the default body limit of 16777216. No data
    // follows the size line, so a reader that waited for it would report Timeout instead of
    // TooLarge.
    const ReadResult outcome = read(source);
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(HttpError::TooLarge, outcome.error);
}

// The limit counts the status line, the field lines and the blank line that ends them. A limit of
// exactly head.size() passes and one byte less fails, in both deliveries.
TEST(ResponseReaderLimits, HeaderBoundCoversTheWholeSection) {
    const std::string head = "HTTP/1.1 200 OK\r\nX-A: 12345\r\n\r\n";  // 32 bytes
    for (const std::size_t bytesPerReceive : {kWhole, std::size_t{1}}) {
        MemorySource fits(head, bytesPerReceive);
        // No header frames a body here, so it runs to the close and is empty. The body limit of
        // 100 plays no part, and only the header limit can make the outcome differ.
        EXPECT_TRUE(read(fits, head.size(), 100).complete);
        MemorySource tooLong(head, bytesPerReceive);
        const ReadResult outcome = read(tooLong, head.size() - 1, 100);
        EXPECT_FALSE(outcome.complete);
        EXPECT_EQ(HttpError::TooLarge, outcome.error);
    }
}

TEST(ResponseReaderLimits, EndlessInterimResponsesAreBounded) {
    std::string interim;
    while (interim.size() < 70 * 1024) interim += "HTTP/1.1 100 Continue\r\n\r\n";
    // Each interim response is 25 bytes, far below the limit, but 2868 of them make 71700 bytes
    // against 65536. The failure shows that the header budget is shared across interim responses
    // and does not start again with each one.
    const ReadResult outcome = read(interim + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", kWhole);
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(HttpError::TooLarge, outcome.error);
}

TEST(ResponseReaderFraming, NotModifiedAndNoContentIgnoreFramingHeaders) {
    // RFC 9112 section 6.3: these answers end with their header section.
    for (const char* status : {"204 No Content", "304 Not Modified"}) {
        // The five bytes are there to be taken by mistake. A reader that obeyed Content-Length
        // would return \"hello\", and one that read until the close would run into the Timeout.
        MemorySource source(std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 5\r\n\r\nhello", kWhole,
                            HttpError::Timeout);
        const ReadResult outcome = read(source);
        EXPECT_TRUE(outcome.complete) << status;
        EXPECT_EQ("", outcome.body) << status;
    }
}

TEST(ResponseReaderFraming, ChunkStateIsRecorded) {
    const ReadResult outcome =
        read("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", kWhole);
    ASSERT_TRUE(outcome.complete);
    // Set by the zero-size chunk, and distinct from having no bytes left in the current chunk,
    // which is also true between any two chunks.
    EXPECT_TRUE(outcome.response.lastChunk);
    EXPECT_EQ(0u, outcome.response.chunkRemaining);
    EXPECT_EQ(5u, outcome.response.received);
    // Stays zero under chunked framing. The total of 3 + 2 = 5 appears in received, not here.
    EXPECT_EQ(0u, outcome.response.contentLength);
}

// readBody depends on the framing that readHeaders works out. Without that call it must refuse,
// rather than treat the bytes as a body that runs to the close.
TEST(ResponseReaderFraming, BodyWithoutHeadersFails) {
    MemorySource source("hello", kWhole);
    ResponseReader reader(source, 64 * 1024, 100);
    HttpResponse response;
    std::string body;
    EXPECT_FALSE(reader.readBody(response, body));
}

TEST(ResponseReaderFraming, AmbiguousFramingFailsBeforeAnyBodyIsAwaited) {
    // The head alone decides; a peer that then stalls gets no chance to
    // turn the failure into a wait.
    for (const char* head : {
             "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
             "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
             "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n",
         }) {
        // With nothing after the head, the next receive would time out. Getting MalformedResponse
        // from readHeaders therefore shows that the framing was judged before more was asked for.
        MemorySource source(head, kWhole, HttpError::Timeout);
        ResponseReader reader(source, 64 * 1024, 1024);
        HttpResponse response;
        EXPECT_FALSE(reader.readHeaders(response)) << head;
        EXPECT_EQ(HttpError::MalformedResponse, reader.error()) << head;
    }
}

// Sends a head and a zero-size chunk, then trailer lines without end.
class EndlessTrailers : public ByteSource {
public:
    // Each call builds a new piece and nothing is carried over to the next. The first completes
    // the body \"ok\" and the zero chunk, and later ones each add a trailer line of at least 209
    // bytes, numbered so that the names differ.
    ReceiveResult receive(char* buffer, std::size_t capacity) override {
        ++receives;
        // A reader without a bound on trailers would otherwise loop forever. Ending the stream
        // here turns that into a failed expectation instead of a hang.
        if (receives > kMaxReceives) return {0, HttpError::None};  // the test's own bound
        std::string piece = receives == 1 ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"
                                          : "X-T-" + std::to_string(receives) + ": " + std::string(200, 'x') + "\r\n";
        const std::size_t count = std::min(capacity, piece.size());
        std::memcpy(buffer, piece.data(), count);
        return {count, HttpError::None};
    }

    static constexpr std::size_t kMaxReceives = 100000;
    std::size_t receives = 0;
};

TEST(ResponseReaderLimits, EndlessTrailersAreBoundedByTheHeaderLimit) {
    EndlessTrailers source;
    // The body is two bytes against a limit of 1024, so TooLarge can only come from the trailer
    // lines.
    const ReadResult outcome = read(source, 64 * 1024, 1024);
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(HttpError::TooLarge, outcome.error);
    // 65536 / 200 is 327, and the 10 spare makes 337. Lines of 209 bytes or more use up the limit
    // after about 314, so the reader has to stop near the limit and not merely at some point
    // before kMaxReceives.
    EXPECT_LT(source.receives, 64u * 1024u / 200u + 10u);
}

// Whether a connection may carry a second request after this response.
struct ReuseCase {
    const char* name;
    std::string response;
    // Kept apart from the response because the two reuse tests expect different things of it:
    // delivered whole it lands in the reader's buffer, delivered byte by byte it stays in the
    // source.
    std::string surplus;  // bytes the peer sent after the message
    // Describes the message alone, so rows with surplus bytes still say true.
    // WholeDeliveryShowsSurplus combines this flag with an empty surplus to get its expectation.
    bool reusable;        // when nothing follows the message
};

std::vector<ReuseCase> reuseCases() {
    // This prefix and the next stop after a field line, without the blank line that ends the
    // headers. A row can so append more fields, but has to supply the blank line itself.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
    const std::string length = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    return {
        {"content length", length + "\r\nok", "", true},
        {"content length zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", true},
        {"chunked", chunked + "\r\n2\r\nok\r\n0\r\n\r\n", "", true},
        {"chunked with trailers", chunked + "\r\n2\r\nok\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", "", true},
        {"chunked, bare line feeds", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nok\n0\n\n", "", true},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "", true},
        {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", "", true},
        {"after interim", "HTTP/1.1 100 Continue\r\n\r\n" + length + "\r\nok", "", true},
        {"keep-alive", length + "Connection: keep-alive\r\n\r\nok", "", true},
        {"close as part of another token", length + "Connection: closed, x-close\r\n\r\nok", "", true},
        {"higher minor version", "HTTP/1.2 200 OK\r\nContent-Length: 2\r\n\r\nok", "", true},

        // The framing does not tell the end: only the close does.
        {"until close", "HTTP/1.1 200 OK\r\n\r\nok", "", false},
        {"until close, empty", "HTTP/1.1 200 OK\r\n\r\n", "", false},
        {"other final coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nok", "", false},
        // HTTP/1.0 closes (RFC 9112 section 9.3), whatever it says.
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "", false},
        {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", "", false},
        // Connection: close in any case, in a list, on any of several lines.
        {"close", length + "Connection: close\r\n\r\nok", "", false},
        {"close upper case", length + "connection: CLOSE\r\n\r\nok", "", false},
        {"close in a list", length + "Connection: keep-alive, Close\r\n\r\nok", "", false},
        {"close among empty elements", length + "Connection: , ,close ,\r\n\r\nok", "", false},
        {"close on the first of two lines", length + "Connection: close\r\nConnection: keep-alive\r\n\r\nok", "",
         false},
        {"close on the second of two lines", length + "Connection: keep-alive\r\nconnection: close\r\n\r\nok", "",
         false},
        {"connection not a token list", length + "Connection: keep-alive;close\r\n\r\nok", "", false},
        {"chunked with close", chunked + "Connection: close\r\n\r\n0\r\n\r\n", "", false},

        // Bytes past the end: a peer that sent more than its answer (a second
        // response, a body longer than it said) is not asked again.
        {"bytes after the length", length + "\r\nok", "EXTRA", true},
        {"a second response after the length", length + "\r\nok", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
        {"bytes after the trailers", chunked + "\r\n0\r\n\r\n", "\r\n", true},
        {"body of a no-content answer", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "hello", true},
    };
}

TEST(ResponseReaderReuse, WholeDeliveryShowsSurplus) {
    for (const ReuseCase& c : reuseCases()) {
        // Message and surplus fit in one receive, so the reader holds the extra bytes when the
        // message ends and can refuse reuse by itself.
        MemorySource source(c.response + c.surplus, kWhole);
        ResponseReader reader(source, 64 * 1024, 1024);
        HttpResponse response;
        std::string body;
        ASSERT_TRUE(reader.readHeaders(response) && reader.readBody(response, body))
            << c.name << ": " << toString(reader.error());
        EXPECT_EQ(c.reusable && c.surplus.empty(), reader.reusable(response)) << c.name;
        // Parsing must stop exactly at the end of the message. With \"EXTRA\" behind the body,
        // five bytes remain in the buffer; a reader that took part of them as body or trailers
        // would show fewer.
        EXPECT_EQ(c.surplus.size(), reader.bufferedBytes()) << c.name;
    }
}

TEST(ResponseReaderReuse, ByteWiseDeliveryReadsNothingPastTheMessage) {
    // Receives that end where the message ends show nothing of what follows:
    // the reader never asks for a byte past the end, and the caller must look
    // at the connection itself before it reuses it.
    for (const ReuseCase& c : reuseCases()) {
        // One byte per receive means the buffer can never hold more than the reader asked for, so
        // any byte read past the message would show up in consumed().
        MemorySource source(c.response + c.surplus, 1);
        ResponseReader reader(source, 64 * 1024, 1024);
        HttpResponse response;
        std::string body;
        ASSERT_TRUE(reader.readHeaders(response) && reader.readBody(response, body))
            << c.name << ": " << toString(reader.error());
        // Surplus does not count against reuse here, because the reader has not seen it. A true
        // answer therefore speaks for the message and the buffer, not for what may be waiting on
        // the connection.
        EXPECT_EQ(c.reusable, reader.reusable(response)) << c.name;
        EXPECT_EQ(0u, reader.bufferedBytes()) << c.name;
        // For bodies that end with the close this holds as well, since the receive that finds the
        // end adds no bytes.
        EXPECT_EQ(c.response.size(), source.consumed()) << c.name;
    }
}

TEST(ResponseReaderReuse, RecordsTheMinorVersion) {
    for (const auto& [statusLine, minor] : {std::pair{"HTTP/1.0 200 OK", 0}, std::pair{"HTTP/1.1 200 OK", 1}}) {
        const ReadResult outcome = read(std::string(statusLine) + "\r\nContent-Length: 0\r\n\r\n", kWhole);
        ASSERT_TRUE(outcome.complete) << statusLine;
        EXPECT_EQ(minor, outcome.response.minorVersion) << statusLine;
    }
}

TEST(ResponseReaderReuse, NotBeforeTheBodyNorAfterAFailure) {
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    {
        MemorySource source(response, kWhole);
        ResponseReader reader(source, 64 * 1024, 1024);
        HttpResponse head;
        // Nothing has been read yet, so a default-constructed response must not pass for a
        // finished exchange.
        EXPECT_FALSE(reader.reusable(head));
        ASSERT_TRUE(reader.readHeaders(head));
        EXPECT_FALSE(reader.reusable(head));  // the body is still buffered
    }
    {
        // A body cut short leaves the connection in no known state.
        MemorySource source("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok", kWhole, HttpError::Timeout);
        ResponseReader reader(source, 64 * 1024, 1024);
        HttpResponse cut;
        std::string body;
        ASSERT_TRUE(reader.readHeaders(cut));
        EXPECT_FALSE(reader.readBody(cut, body));
        // The two bytes that did arrive were taken as body, so the buffer is empty. The refusal
        // below must then come from the failed read and not from leftover bytes.
        EXPECT_EQ(0u, reader.bufferedBytes());
        EXPECT_FALSE(reader.reusable(cut));
    }
}

TEST(ResponseReaderSingleUse, ReadsExactlyOneResponse) {
    // Two responses back to back: the reader takes the first and refuses to
    // go on, leaving the second one's bytes counted but unread.
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes";
    MemorySource source(first + second, kWhole);
    ResponseReader reader(source, 64 * 1024, 1024);
    HttpResponse response;
    std::string body;
    ASSERT_TRUE(reader.readHeaders(response));
    ASSERT_TRUE(reader.readBody(response, body));
    EXPECT_EQ("ok", body);
    // The second response is 41 bytes, all received together with the first and left untouched in
    // the buffer.
    EXPECT_EQ(second.size(), reader.bufferedBytes());

    HttpResponse another;
    // Finishing a response does not return the reader to its starting state. Another call is an
    // error in itself, even though a well-formed head is waiting in the buffer.
    EXPECT_FALSE(reader.readHeaders(another));
    EXPECT_EQ(HttpError::MalformedResponse, reader.error());
    EXPECT_FALSE(reader.readBody(response, body));
    // The refused readBody neither clears nor extends the string, so the body already delivered
    // stays usable.
    EXPECT_EQ("ok", body);
    EXPECT_FALSE(reader.reusable(response));
    // Refused calls consume nothing, so the count still tells how much of the second response was
    // taken off the connection.
    EXPECT_EQ(second.size(), reader.bufferedBytes());
}

TEST(ResponseReaderSingleUse, CallsOutOfOrderFail) {
    {
        MemorySource source("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", kWhole);
        ResponseReader reader(source, 64 * 1024, 1024);
        HttpResponse response;
        ASSERT_TRUE(reader.readHeaders(response));
        // The calls must run readHeaders, then readBody, once each. Breaking that order is
        // recorded as MalformedResponse and ends the use of the reader, although the response
        // itself was fine.
        EXPECT_FALSE(reader.readHeaders(response));  // twice
        EXPECT_EQ(HttpError::MalformedResponse, reader.error());
        std::string body;
        // Both body bytes are already buffered, so only the earlier failure can stop this call.
        EXPECT_FALSE(reader.readBody(response, body));  // nothing after a failure
        EXPECT_EQ("", body);
    }
    {
        // After a failure every call fails and the first reason stays.
        MemorySource source("HTTP/1.1 200 OK\r\nContent-Le", kWhole, HttpError::Timeout);
        ResponseReader reader(source, 64 * 1024, 1024);
        HttpResponse response;
        std::string body;
        EXPECT_FALSE(reader.readHeaders(response));
        EXPECT_FALSE(reader.readBody(response, body));
        // A repeated readHeaders reports MalformedResponse after a success, as above. Here it must
        // not replace the Timeout, or the caller would lose the real cause.
        EXPECT_FALSE(reader.readHeaders(response));
        EXPECT_EQ(HttpError::Timeout, reader.error());
    }
}

}  // namespace
}  // namespace appcheck
