#pragma once

// Response byte streams shared by the reader tests (fed from memory) and the
// exchange tests (played by a loopback peer). Every stream ends with the end
// of the stream right after its last byte.

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "http/http_client.h"

namespace appcheck::test {

struct CompleteCase {
    const char* name;  // a test-name fragment: letters, digits, underscores
    std::string response;
    std::string body;
    int status;
    bool chunked;
    HeaderMap headers;  // compared whole unless empty
};

struct FailingCase {
    const char* name;
    std::string response;
    HttpError error;
};

inline void PrintTo(const CompleteCase& c, std::ostream* out) { *out << c.name; }
inline void PrintTo(const FailingCase& c, std::ostream* out) { *out << c.name; }

inline std::string patternBytes(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return bytes;
}

// A chunked encoding of body in pieces of pieceSize, sizes in upper-case hex.
inline std::string chunkedEncoding(const std::string& body, std::size_t pieceSize) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += pieceSize) {
        const std::size_t size = std::min(pieceSize, body.size() - at);
        std::string hex;
        for (std::size_t rest = size; rest > 0; rest /= 16) hex.insert(hex.begin(), kHex[rest % 16]);
        out += hex + "\r\n" + body.substr(at, size) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

inline const std::vector<CompleteCase>& completeCases() {
    static const std::string large = patternBytes(40000);  // spans several 16 KiB receives
    static const std::vector<CompleteCase> cases = {
        {"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", 200, false,
         {{"Content-Length", "5"}}},
        {"ContentLengthZero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", 200, false, {}},
        // Bytes past the declared length are not part of the body.
        {"SurplusAfterContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
         "hello", 200, false, {}},
        {"ContentLengthWithoutSpace", "HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello", "hello",
         200, false, {{"Content-Length", "5"}}},
        {"LowercaseNames", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", "hello", 200, false,
         {{"content-length", "5"}}},
        {"RepeatedAgreeingContentLength",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 05\r\n\r\nhello", "hello", 200,
         false, {{"content-length", "05"}}},
        {"LargeContentLength",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large,
         large, 200, false, {}},
        // The last of repeated names wins whatever its case; values are trimmed.
        {"RepeatedHeaderLastWins",
         "HTTP/1.1 200 OK\r\nX-Tag: first\r\nx-tag: \t second \t\r\nContent-Length: 0\r\n\r\n", "",
         200, false, {{"Content-Length", "0"}, {"x-tag", "second"}}},
        {"BareLineFeeds", "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello", "hello", 200, false,
         {{"Content-Length", "5"}}},
        {"StatusWithoutReason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", "ok", 200, false, {}},
        {"Http10", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", 200, false, {}},
        // The status is recorded, not judged.
        {"NotFoundCompletes", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
         "not found", 404, false, {}},
        {"ServerErrorCompletes", "HTTP/1.1 500 Internal Server Error\r\n\r\noops", "oops", 500,
         false, {}},
        {"InterimResponsesSkipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "ok", 200, false, {{"Content-Length", "2"}}},
        {"NoContentHasNoBody", "HTTP/1.1 204 No Content\r\n\r\n", "", 204, false, {}},
        // Neither length nor chunked: the body runs to the close, however
        // many receives that takes.
        {"UntilClose", "HTTP/1.1 200 OK\r\n\r\nhello, world", "hello, world", 200, false, {}},
        {"UntilCloseEmpty", "HTTP/1.1 200 OK\r\n\r\n", "", 200, false, {}},
        // A final coding other than chunked is delimited by the close, and the
        // Content-Length beside it is ignored.
        {"NonChunkedTransferCodingUntilClose",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nabcdef", "abcdef",
         200, false, {}},
        {"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "hello", 200, true, {{"Transfer-Encoding", "chunked"}}},
        {"ChunkedAnyCase",
         "HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello",
         200, true, {}},
        {"ChunkedLastOfSeveralCodings",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         "abc", 200, true, {}},
        // RFC 9112 section 6.3: Transfer-Encoding overrides Content-Length.
        {"ChunkedIgnoresContentLength",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         "hello", 200, true, {}},
        {"ChunkedExtensionsAndHexCase",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "1a;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n0A \t;name=\"v\"\r\n0123456789\r\n"
         "0005\r\nhello\r\n000\r\n\r\n",
         "abcdefghijklmnopqrstuvwxyz0123456789hello", 200, true, {}},
        {"ChunkedTrailersIgnored",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 1\r\n"
         "X-More: 2\r\n\r\n",
         "ok", 200, true, {{"Transfer-Encoding", "chunked"}}},
        {"ChunkedEndsAtZeroChunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n", "ok", 200, true,
         {}},
        {"ChunkedEmpty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "", 200,
         true, {}},
        {"ChunkedBareLineFeeds", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5\nhello\n0\n\n",
         "hello", 200, true, {}},
        {"ChunkedLarge",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedEncoding(large, 9000),
         large, 200, true, {}},
    };
    return cases;
}

inline const std::vector<FailingCase>& failingCases() {
    static const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    static const std::vector<FailingCase> cases = {
        {"EmptyResponse", "", HttpError::Truncated},
        {"NoStatusLine", "Content-Length: 5\r\n\r\nhello", HttpError::MalformedResponse},
        {"StatusNotThreeDigits", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n",
         HttpError::MalformedResponse},
        {"StatusFourDigits", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n",
         HttpError::MalformedResponse},
        {"OtherProtocolVersion", "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n",
         HttpError::MalformedResponse},
        {"EndInStatusLine", "HTTP/1.1 200", HttpError::Truncated},
        {"EndInHeaderSection", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", HttpError::Truncated},
        {"HeaderLineWithoutColon", "HTTP/1.1 200 OK\r\nContent-Length 5\r\n\r\nhello",
         HttpError::MalformedResponse},
        {"HeaderSectionTooLong",
         "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n",
         HttpError::TooLarge},
        {"ContentLengthNotDigits", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello",
         HttpError::MalformedResponse},
        {"ContentLengthNegative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello",
         HttpError::MalformedResponse},
        {"ContentLengthEmpty", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nhello",
         HttpError::MalformedResponse},
        {"ContentLengthList", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello",
         HttpError::MalformedResponse},
        {"ContentLengthConflicting",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
         HttpError::MalformedResponse},
        {"ContentLengthBeyondLimit", "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\nhello",
         HttpError::TooLarge},
        {"ContentLengthBeyondSixtyFourBits",
         "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nhello",
         HttpError::TooLarge},
        {"ShortOfContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
         HttpError::Truncated},
        {"ChunkSizeNotHex", chunkedHead + "zz\r\nhello\r\n0\r\n\r\n", HttpError::MalformedResponse},
        {"ChunkSizeLineEmpty", chunkedHead + "\r\nhello\r\n0\r\n\r\n", HttpError::MalformedResponse},
        {"ChunkSizeLeadingSpace", chunkedHead + " 5\r\nhello\r\n0\r\n\r\n",
         HttpError::MalformedResponse},
        {"ChunkSizeTrailingJunk", chunkedHead + "5 x\r\nhello\r\n0\r\n\r\n",
         HttpError::MalformedResponse},
        {"ChunkSizeNegative", chunkedHead + "-5\r\nhello\r\n0\r\n\r\n", HttpError::MalformedResponse},
        {"ChunkSizeBeyondLimit", chunkedHead + "1000001\r\nhello\r\n0\r\n\r\n", HttpError::TooLarge},
        {"ChunkSizeBeyondSixtyFourBits", chunkedHead + "fffffffffffffffffffff\r\nhello\r\n",
         HttpError::TooLarge},
        {"ChunkSizeLineTooLong", chunkedHead + "5;" + std::string(8192, 'e') + "\r\nhello\r\n",
         HttpError::MalformedResponse},
        {"ChunkDataWithoutLineEnd", chunkedHead + "5\r\nhelloX\r\n0\r\n\r\n",
         HttpError::MalformedResponse},
        {"ChunkDataWithLoneCarriageReturn", chunkedHead + "5\r\nhello\rX0\r\n\r\n",
         HttpError::MalformedResponse},
        {"EndInsideChunk", chunkedHead + "5\r\nhel", HttpError::Truncated},
        {"EndBeforeChunkLineEnd", chunkedHead + "5\r\nhello", HttpError::Truncated},
        {"EndBeforeZeroChunk", chunkedHead + "5\r\nhello\r\n", HttpError::Truncated},
        {"EndInChunkSizeLine", chunkedHead + "5\r\nhello\r\n0", HttpError::Truncated},
    };
    return cases;
}

}  // namespace appcheck::test
