/*
 * Holds two tables of literal HTTP responses, one whose entries must be read to completion and one
 * whose entries must fail with a given error, plus the generators for large bodies. Each entry
 * pairs raw bytes with the expected result; a test takes an entry, has the client read its bytes
 * and compares what comes out. patternBytes makes the large text, chunkedEncoding frames it, and
 * both feed the first table, which is built once on first use and then shared as constant data, as
 * is the second. Entries are filled in by position, so the field order of the two structs is part
 * of the format.
 */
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

// A response the client must accept, with what it must report. response and body are both strings,
// so swapping them in the struct or in an entry would still compile and only show up as failing
// tests. Names must be unique within the table, because GoogleTest refuses duplicate test names.
struct CompleteCase {
    const char* name;  // a test-name fragment: letters, digits, underscores
    // The bytes as sent, which may hold more than one status line. In InterimResponsesSkipped a
    // 100 and a 103 head come before the 200 that the other fields describe.
    std::string response;
    std::string body;
    // Status of the final response: LowestAndHighestFinalStatus sends 100 and then 599, and
    // expects 599.
    int status;
    bool chunked;
    // A repeated name appears once, with the spelling and value of its last occurrence:
    // Content-Length 5 followed by content-length 05 is expected as content-length with value 05.
    // Fields of interim responses and trailers are not listed, because they must not end up in the
    // map. Since empty means unchecked, an entry cannot state that no header was received.
    HeaderMap headers;  // compared whole unless empty
};

// A response the client must refuse. No body or status is given, because what the client stored
// before it failed is not part of the expectation.
struct FailingCase {
    const char* name;
    // The point where the bytes stop matters as much as the bytes. EndBeforeTrailerSectionEnds is
    // valid as far as it goes, and one more CR LF would make it a complete response.
    std::string response;
    // Compared exactly, since the distinction is under test. Truncated means the stream ended
    // while the response could still have been completed, MalformedResponse that its bytes break a
    // rule, and TooLarge that a header section, a trailer section or a body goes past its limit.
    HttpError error;
};

// GoogleTest finds PrintTo through the namespace of the type and uses it to show a parameter.
// Printing the name alone keeps a 40000-byte body out of the test output.
inline void PrintTo(const CompleteCase& c, std::ostream* out) { *out << c.name; }
// Here the name also stands in for responses with NUL or ESC bytes, which should not reach a
// terminal.
inline void PrintTo(const FailingCase& c, std::ostream* out) { *out << c.name; }

// Repeatable text made from the count alone, so a server and a test can each build it and compare;
// 0 gives an empty string. It consists of lower-case letters, so it holds no CR, LF or digit that
// could be mistaken for framing.
inline std::string patternBytes(std::size_t count) {
    std::string bytes(count, '\0');
    // 7 and 26 share no factor, so each full run of 26 bytes holds every letter once, and i / 26
    // shifts the next run by one letter. Indexes 0 to 4 give a, h, o, v, c; index 26 gives 182 + 1
    // = 183, remainder 1, so b instead of a. The text repeats only after 26 * 26 = 676 bytes, and
    // 16384 is no multiple of that, so a 16 KiB receive that is swapped with another or stored
    // twice changes the content.
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return bytes;
}

// A chunked encoding of body in pieces of pieceSize, sizes in upper-case hex.
inline std::string chunkedEncoding(const std::string& body, std::size_t pieceSize) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // pieceSize must be above zero: with 0 and a non-empty body, at would never advance. An empty
    // body skips the loop and yields just the last chunk.
    for (std::size_t at = 0; at < body.size(); at += pieceSize) {
        // The last piece takes what is left: 40000 bytes in pieces of 9000 make four full pieces
        // and one of 4000.
        const std::size_t size = std::min(pieceSize, body.size() - at);
        std::string hex;
        // Digits come out lowest first, so each is put in front. For 9000 the remainders are 8, 2,
        // 3 and 2, which gives 2328; 4000 gives FA0. size is at least 1 here, so hex is never
        // empty and never 0, which would end the body early.
        for (std::size_t rest = size; rest > 0; rest /= 16) hex.insert(hex.begin(), kHex[rest % 16]);
        // The size counts the data alone. The CR LF after the data is not included, yet a reader
        // must find it there before the next size line.
        out += hex + "\r\n" + body.substr(at, size) + "\r\n";
    }
    // Size 0 marks the last chunk, and the empty line after it closes a trailer section without
    // fields. With only the first CR LF the message would still be incomplete.
    return out + "0\r\n\r\n";
}

// Function-local statics are built on the first call, so callers do not depend on the order in
// which source files initialise their globals. A new entry has to be complete when the stream
// ends, whichever way its body is framed.
inline const std::vector<CompleteCase>& completeCases() {
    // Must be declared before cases, whose initialiser uses it for the sent bytes, the declared
    // length and the expected body. 40000 bytes need at least three receives of 16384, so the body
    // has to be put together across them.
    static const std::string large = patternBytes(40000);  // spans several 16 KiB receives
    static const std::vector<CompleteCase> cases = {
        {"ContentLength",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         "hello",
         200,
         false,
         {{"Content-Length", "5"}}},
        {"ContentLengthZero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", 200, false, {}},
        // Bytes past the declared length are not part of the body.
        {"SurplusAfterContentLength",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
         "hello",
         200,
         false,
         {}},
        {"ContentLengthWithoutSpace",
         "HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello",
         "hello",
         200,
         false,
         {{"Content-Length", "5"}}},
        {"LowercaseNames",
         "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello",
         "hello",
         200,
         false,
         {{"content-length", "5"}}},
        {"RepeatedAgreeingContentLength",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 05\r\n\r\nhello",
         "hello",
         200,
         false,
         {{"content-length", "05"}}},
        {"LargeContentLength",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large,
         large,
         200,
         false,
         {}},
        // The last of repeated names wins whatever its case; values are trimmed.
        {"RepeatedHeaderLastWins",
         "HTTP/1.1 200 OK\r\nX-Tag: first\r\nx-tag: \t second \t\r\nContent-Length: 0\r\n\r\n",
         "",
         200,
         false,
         {{"Content-Length", "0"}, {"x-tag", "second"}}},
        {"BareLineFeeds",
         "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello",
         "hello",
         200,
         false,
         {{"Content-Length", "5"}}},
        {"StatusWithoutReason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", "ok", 200, false, {}},
        {"Http10", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", 200, false, {}},
        // The status is recorded, not judged.
        {"NotFoundCompletes",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
         "not found",
         404,
         false,
         {}},
        {"ServerErrorCompletes", "HTTP/1.1 500 Internal Server Error\r\n\r\noops", "oops", 500, false, {}},
        {"InterimResponsesSkipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "ok",
         200,
         false,
         {{"Content-Length", "2"}}},
        {"NoContentHasNoBody", "HTTP/1.1 204 No Content\r\n\r\n", "", 204, false, {}},
        // Neither length nor chunked: the body runs to the close, however
        // many receives that takes.
        {"UntilClose", "HTTP/1.1 200 OK\r\n\r\nhello, world", "hello, world", 200, false, {}},
        {"UntilCloseEmpty", "HTTP/1.1 200 OK\r\n\r\n", "", 200, false, {}},
        // A final coding other than chunked is delimited by the close.
        {"NonChunkedTransferCodingUntilClose",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabcdef",
         "abcdef",
         200,
         false,
         {}},
        {"ChunkedThenOtherCodingUntilClose",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n5\r\nabcde",
         "5\r\nabcde",
         200,
         false,
         {}},
        {"Chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "hello",
         200,
         true,
         {{"Transfer-Encoding", "chunked"}}},
        {"ChunkedAnyCase",
         "HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "hello",
         200,
         true,
         {}},
        {"ChunkedLastOfSeveralCodings",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         "abc",
         200,
         true,
         {}},
        // Empty list elements are skipped (RFC 9110 section 5.6.1), and a
        // coding before chunked may carry parameters.
        {"ChunkedInListWithEmptyElements",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: , gzip;level=\"9, x\" ,, chunked ,\r\n\r\n"
         "2\r\nok\r\n0\r\n\r\n",
         "ok",
         200,
         true,
         {}},
        {"ChunkedExtensionsAndHexCase",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "1a;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n0A \t;name=\"v\"\r\n0123456789\r\n"
         "0005\r\nhello\r\n000\r\n\r\n",
         "abcdefghijklmnopqrstuvwxyz0123456789hello",
         200,
         true,
         {}},
        {"ChunkedTrailersIgnored",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 1\r\n"
         "X-More: 2\r\n\r\n",
         "ok",
         200,
         true,
         {{"Transfer-Encoding", "chunked"}}},
        {"ChunkedQuotedExtensions",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2 ; a = \"x;y,\\\"z\\\"\" ;b; c=d\r\nok\r\n0;last\r\n\r\n",
         "ok",
         200,
         true,
         {}},
        {"ChunkedTrailersBareLineFeeds",
         "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nok\n0\nX-Sum: 1\n\n",
         "ok",
         200,
         true,
         {}},
        {"ChunkedEmpty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "", 200, true, {}},
        {"ChunkedBareLineFeeds",
         "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5\nhello\n0\n\n",
         "hello",
         200,
         true,
         {}},
        // What a strict reader must still take: whitespace around a value,
        // every tchar in a name, HTAB and obs-text in a value and a reason.
        {"ContentLengthAmidWhitespace",
         "HTTP/1.1 200 OK\r\nContent-Length: \t 5 \t\r\n\r\nhello",
         "hello",
         200,
         false,
         {{"Content-Length", "5"}}},
        {"NameWithEveryTokenSymbol",
         "HTTP/1.1 200 OK\r\nX-!#$%&'*+.^_`|~9: v\r\nContent-Length: 0\r\n\r\n",
         "",
         200,
         false,
         {{"X-!#$%&'*+.^_`|~9", "v"}, {"Content-Length", "0"}}},
        {"ValueWithTabAndHighBytes",
         "HTTP/1.1 200 OK\r\nX-Note: a\tb \xe7\xbb\xb4\xff\r\nContent-Length: 0\r\n\r\n",
         "",
         200,
         false,
         {{"X-Note", "a\tb \xe7\xbb\xb4\xff"}, {"Content-Length", "0"}}},
        {"ReasonWithTabAndHighBytes",
         "HTTP/1.1 200 \xe6\x88\x90\t\xe5\x8a\x9f\r\nContent-Length: 2\r\n\r\nok",
         "ok",
         200,
         false,
         {}},
        {"LowestAndHighestFinalStatus",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 599 Odd\r\nContent-Length: 2\r\n\r\nok",
         "ok",
         599,
         false,
         {}},
        {"HigherMinorVersion", "HTTP/1.9 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", 200, false, {}},
        // Framing fields are checked but unused where the status has no content.
        {"NotModifiedWithLength", "HTTP/1.1 304 Not Modified\r\nContent-Length: 512\r\n\r\n", "", 304, false, {}},
        {"ChunkedLarge",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedEncoding(large, 9000),
         large,
         200,
         true,
         {}},
        // Obsolete line folding (RFC 9112 section 5.2): each fold, with the
        // whitespace around it, becomes one space before the value is read.
        {"ObsoleteLineFolding",
         "HTTP/1.1 200 OK\r\nX-A: 1 \r\n  continued\r\n\t\tand more\r\nContent-Length: 0\r\n\r\n",
         "",
         200,
         false,
         {{"X-A", "1 continued and more"}, {"Content-Length", "0"}}},
        {"FoldedContentLength",
         "HTTP/1.1 200 OK\r\nContent-Length:\r\n\t5\r\n\r\nhello",
         "hello",
         200,
         false,
         {{"Content-Length", "5"}}},
        {"FoldedTransferEncoding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         "ok",
         200,
         true,
         {{"Transfer-Encoding", "gzip, chunked"}}},
        // A fold that looks like a field line is part of the value above it.
        {"FoldLooksLikeAField",
         "HTTP/1.1 200 OK\r\nX-A: 1\r\n Content-Length: 99\r\nContent-Length: 2\r\n\r\nok",
         "ok",
         200,
         false,
         {{"X-A", "1 Content-Length: 99"}, {"Content-Length", "2"}}},
        {"FoldWithBareLineFeeds",
         "HTTP/1.1 200 OK\nX-A: 1\n 2\nContent-Length: 0\n\n",
         "",
         200,
         false,
         {{"X-A", "1 2"}, {"Content-Length", "0"}}},
        {"InterimFieldFolded",
         "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n </b>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         "",
         200,
         false,
         {{"Content-Length", "0"}}},
        {"TrailerFolded",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 1\r\n 2\r\n\r\n",
         "ok",
         200,
         true,
         {}},
    };
    // The reference stays valid until the program ends, and the entries are const, so no test can
    // change them for another.
    return cases;
}

// Responses that must be refused, each with its exact error. A new entry should differ from a
// valid response in one detail, so that the error has one possible cause. ContentLengthBeyondLimit
// declares 16777217, one byte over 16 MiB, and ChunkSizeBeyondLimit declares the same number in
// hex, 1000001. The exchange tests run both without setting maxBodyBytes, so raising the client's
// default limit means changing these entries too. Lengths that do not fit 64 bits must also give
// TooLarge, so a reader may not let the number wrap round to a small one.
inline const std::vector<FailingCase>& failingCases() {
    using namespace std::string_literals;  // for the cases with a NUL byte
    // A complete head that switches the reader to chunked decoding, so what an entry appends
    // begins with the first size line. It must be declared before cases, whose initialiser reads
    // it.
    static const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A plain literal converted to std::string stops at its first NUL, so entries with a NUL carry
    // the s suffix, which keeps the full length. Without it FieldNameWithNul would end after
    // Content-Length and merely be cut short. The place of an error decides its kind: after size
    // 5, hel and the end is Truncated, while hello followed by X is MalformedResponse, since a
    // line end is due there. An overlong chunk size line is MalformedResponse, unlike an overlong
    // header section. FoldSplitsContentLength joins to "1 0", which is not the number 10.
    static const std::vector<FailingCase> cases = {
        {"EmptyResponse", "", HttpError::Truncated},
        {"NoStatusLine", "Content-Length: 5\r\n\r\nhello", HttpError::MalformedResponse},
        {"StatusNotThreeDigits", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n", HttpError::MalformedResponse},
        {"StatusFourDigits", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", HttpError::MalformedResponse},
        {"OtherProtocolVersion", "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", HttpError::MalformedResponse},
        {"EndInStatusLine", "HTTP/1.1 200", HttpError::Truncated},
        {"EndInHeaderSection", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", HttpError::Truncated},
        {"HeaderLineWithoutColon", "HTTP/1.1 200 OK\r\nContent-Length 5\r\n\r\nhello", HttpError::MalformedResponse},
        {"HeaderSectionTooLong", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n",
         HttpError::TooLarge},
        {"ContentLengthNotDigits", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", HttpError::MalformedResponse},
        {"ContentLengthNegative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello", HttpError::MalformedResponse},
        {"ContentLengthEmpty", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nhello", HttpError::MalformedResponse},
        {"ContentLengthList", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello", HttpError::MalformedResponse},
        {"ContentLengthConflicting", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
         HttpError::MalformedResponse},
        {"ContentLengthBeyondLimit", "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\nhello", HttpError::TooLarge},
        {"ContentLengthBeyondSixtyFourBits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nhello",
         HttpError::TooLarge},
        {"ShortOfContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", HttpError::Truncated},
        {"ChunkSizeNotHex", chunkedHead + "zz\r\nhello\r\n0\r\n\r\n", HttpError::MalformedResponse},
        {"ChunkSizeLineEmpty", chunkedHead + "\r\nhello\r\n0\r\n\r\n", HttpError::MalformedResponse},
        {"ChunkSizeLeadingSpace", chunkedHead + " 5\r\nhello\r\n0\r\n\r\n", HttpError::MalformedResponse},
        {"ChunkSizeTrailingJunk", chunkedHead + "5 x\r\nhello\r\n0\r\n\r\n", HttpError::MalformedResponse},
        {"ChunkSizeNegative", chunkedHead + "-5\r\nhello\r\n0\r\n\r\n", HttpError::MalformedResponse},
        {"ChunkSizeBeyondLimit", chunkedHead + "1000001\r\nhello\r\n0\r\n\r\n", HttpError::TooLarge},
        {"ChunkSizeBeyondSixtyFourBits", chunkedHead + "fffffffffffffffffffff\r\nhello\r\n", HttpError::TooLarge},
        {"ChunkSizeLineTooLong", chunkedHead + "5;" + std::string(8192, 'e') + "\r\nhello\r\n",
         HttpError::MalformedResponse},
        {"ChunkDataWithoutLineEnd", chunkedHead + "5\r\nhelloX\r\n0\r\n\r\n", HttpError::MalformedResponse},
        {"ChunkDataWithLoneCarriageReturn", chunkedHead + "5\r\nhello\rX0\r\n\r\n", HttpError::MalformedResponse},
        {"EndInsideChunk", chunkedHead + "5\r\nhel", HttpError::Truncated},
        {"EndBeforeChunkLineEnd", chunkedHead + "5\r\nhello", HttpError::Truncated},
        {"EndBeforeZeroChunk", chunkedHead + "5\r\nhello\r\n", HttpError::Truncated},
        {"EndInChunkSizeLine", chunkedHead + "5\r\nhello\r\n0", HttpError::Truncated},

        // Field lines (RFC 9112 sections 5.1 and 5.2, RFC 9110 section 5.6.2):
        // a name that is not a token must not become some other name.
        {"WhitespaceBeforeColon", "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello", HttpError::MalformedResponse},
        {"TabBeforeColon", "HTTP/1.1 200 OK\r\nContent-Length\t: 5\r\n\r\nhello", HttpError::MalformedResponse},
        {"EmptyFieldName", "HTTP/1.1 200 OK\r\n: 5\r\nContent-Length: 0\r\n\r\n", HttpError::MalformedResponse},
        {"FieldNameWithSeparator", "HTTP/1.1 200 OK\r\nX(a): 1\r\nContent-Length: 0\r\n\r\n",
         HttpError::MalformedResponse},
        {"FieldNameWithHighByte", "HTTP/1.1 200 OK\r\nX-\xc3\xa9: 1\r\nContent-Length: 0\r\n\r\n",
         HttpError::MalformedResponse},
        {"FieldNameWithNul", "HTTP/1.1 200 OK\r\nContent-Length\0X: 5\r\n\r\nhello"s, HttpError::MalformedResponse},
        // A fold continues a field line; before the first one (RFC 9112
        // section 2.2), in interim responses and trailers alike, there is
        // none to continue.
        {"FirstFieldLineIndented", "HTTP/1.1 200 OK\r\n Content-Length: 5\r\n\r\nhello", HttpError::MalformedResponse},
        {"InterimFirstFieldLineIndented",
         "HTTP/1.1 103 Early Hints\r\n\tLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         HttpError::MalformedResponse},
        {"FirstTrailerLineIndented", chunkedHead + "0\r\n X-Sum: 1\r\n\r\n", HttpError::MalformedResponse},
        // The joined value is checked like any other.
        {"FoldCarriesBareCarriageReturn",
         "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\rContent-Length: 5\r\nContent-Length: 0\r\n\r\n",
         HttpError::MalformedResponse},
        {"FoldCarriesControlByte", "HTTP/1.1 200 OK\r\nX-A: 1\r\n \x1b[2J\r\nContent-Length: 0\r\n\r\n",
         HttpError::MalformedResponse},
        // Folded into a length, the text is no length.
        {"FoldSplitsContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n 0\r\n\r\nhello",
         HttpError::MalformedResponse},

        // A CR is only ever the first half of a line end (RFC 9112 section
        // 2.2): a reader that ended lines at a bare CR would see other fields.
        {"BareCarriageReturnInStatusLine", "HTTP/1.1 200 OK\rContent-Length: 5\r\n\r\nhello",
         HttpError::MalformedResponse},
        {"BareCarriageReturnAfterStatusCode", "HTTP/1.1 200\r\rContent-Length: 0\r\n\r\n",
         HttpError::MalformedResponse},
        {"BareCarriageReturnInValue", "HTTP/1.1 200 OK\r\nX-A: 1\rContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
         HttpError::MalformedResponse},
        {"BareCarriageReturnInName", "HTTP/1.1 200 OK\r\nX\rA: 1\r\nContent-Length: 0\r\n\r\n",
         HttpError::MalformedResponse},
        {"CarriageReturnTwiceBeforeLineFeed", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\r\n\r\nhello",
         HttpError::MalformedResponse},
        {"BareCarriageReturnAsEmptyLine", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\rX: 1\r\n\r\nhello",
         HttpError::MalformedResponse},

        // Control bytes in a value or a reason (RFC 9110 section 5.5): NUL
        // cuts C strings, ESC drives terminals that print the value.
        {"NulInValue", "HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 0\r\n\r\n"s, HttpError::MalformedResponse},
        {"DeleteInValue", "HTTP/1.1 200 OK\r\nX-A: a\x7f\r\nContent-Length: 0\r\n\r\n", HttpError::MalformedResponse},
        {"EscapeInValue", "HTTP/1.1 200 OK\r\nX-A: \x1b[2J\r\nContent-Length: 0\r\n\r\n", HttpError::MalformedResponse},
        {"VerticalTabInValue",
         "HTTP/1.1 200 OK\r\nContent-Length:\x0b"
         "5\r\n\r\nhello",
         HttpError::MalformedResponse},
        {"FormFeedAroundValue", "HTTP/1.1 200 OK\r\nContent-Length: 5\x0c\r\n\r\nhello", HttpError::MalformedResponse},
        {"NulInReason", "HTTP/1.1 200 O\0K\r\nContent-Length: 0\r\n\r\n"s, HttpError::MalformedResponse},
        {"EscapeInReason", "HTTP/1.1 200 \x1b]0;x\x07\r\nContent-Length: 0\r\n\r\n", HttpError::MalformedResponse},

        // Status codes run from 100 to 599 (RFC 9110 section 15), and nothing
        // here asks to switch protocols.
        {"StatusZero", "HTTP/1.1 000 Zero\r\nContent-Length: 0\r\n\r\n", HttpError::MalformedResponse},
        {"StatusBelowHundred", "HTTP/1.1 099 Low\r\nContent-Length: 0\r\n\r\n", HttpError::MalformedResponse},
        {"StatusAbove599", "HTTP/1.1 600 High\r\nContent-Length: 0\r\n\r\n", HttpError::MalformedResponse},
        {"StatusNines", "HTTP/1.1 999 High\r\nContent-Length: 0\r\n\r\n", HttpError::MalformedResponse},
        {"SwitchingProtocols",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         HttpError::MalformedResponse},
        {"StatusWithSign", "HTTP/1.1 +20 OK\r\nContent-Length: 0\r\n\r\n", HttpError::MalformedResponse},

        // Transfer-Encoding (RFC 9112 sections 6.1 and 6.3): never beside a
        // length, never in HTTP/1.0, chunked exactly once and bare.
        {"ChunkedBesideContentLength",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         HttpError::MalformedResponse},
        {"ContentLengthAfterChunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         HttpError::MalformedResponse},
        {"OtherCodingBesideContentLength",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nabcdef", HttpError::MalformedResponse},
        {"NoContentWithBothFramingFields",
         "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n",
         HttpError::MalformedResponse},
        {"TransferEncodingInHttp10", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         HttpError::MalformedResponse},
        {"ChunkedTwice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         HttpError::MalformedResponse},
        {"ChunkedTwiceAcrossLines",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\ntransfer-encoding: CHUNKED\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         HttpError::MalformedResponse},
        {"ChunkedTwiceAroundOtherCoding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip, chunked\r\n\r\n0\r\n\r\n", HttpError::MalformedResponse},
        {"ChunkedWithParameter", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;q=1\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         HttpError::MalformedResponse},
        {"TransferEncodingEmpty", "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n\r\nhello", HttpError::MalformedResponse},
        {"TransferEncodingOnlyCommas", "HTTP/1.1 200 OK\r\nTransfer-Encoding: , ,\r\n\r\nhello",
         HttpError::MalformedResponse},
        {"TransferEncodingNotAList",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         HttpError::MalformedResponse},
        {"TransferEncodingQuoted", "HTTP/1.1 200 OK\r\nTransfer-Encoding: \"chunked\"\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         HttpError::MalformedResponse},
        {"TransferEncodingParameterWithoutValue",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip;x, chunked\r\n\r\n0\r\n\r\n", HttpError::MalformedResponse},
        {"TransferEncodingUnclosedQuote", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip;x=\"a, chunked\r\n\r\n0\r\n\r\n",
         HttpError::MalformedResponse},

        // A length is digits and nothing else (RFC 9110 section 8.6).
        {"ContentLengthWithPlus", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", HttpError::MalformedResponse},
        {"ContentLengthInnerSpace", "HTTP/1.1 200 OK\r\nContent-Length: 1 0\r\n\r\nhello",
         HttpError::MalformedResponse},
        {"ContentLengthHex", "HTTP/1.1 200 OK\r\nContent-Length: 0x5\r\n\r\nhello", HttpError::MalformedResponse},
        {"ContentLengthDecimalPoint", "HTTP/1.1 200 OK\r\nContent-Length: 5.0\r\n\r\nhello",
         HttpError::MalformedResponse},
        {"ContentLengthMalformedOnNoContent", "HTTP/1.1 204 No Content\r\nContent-Length: five\r\n\r\n",
         HttpError::MalformedResponse},

        // A chunk-size is hex digits only; extensions must parse though they
        // are ignored (RFC 9112 section 7.1).
        {"ChunkSizeHexPrefix", chunkedHead + "0x5\r\nhello\r\n0\r\n\r\n", HttpError::MalformedResponse},
        {"ChunkSizeWithPlus", chunkedHead + "+5\r\nhello\r\n0\r\n\r\n", HttpError::MalformedResponse},
        {"ChunkSizeBareCarriageReturn", chunkedHead + "5\r\r\nhello\r\n0\r\n\r\n", HttpError::MalformedResponse},
        {"ChunkExtensionEmptyName", chunkedHead + "5;\r\nhello\r\n0\r\n\r\n", HttpError::MalformedResponse},
        {"ChunkExtensionEmptyValue", chunkedHead + "5;a=\r\nhello\r\n0\r\n\r\n", HttpError::MalformedResponse},
        {"ChunkExtensionBareCarriageReturn", chunkedHead + "5;a\rb\r\nhello\r\n0\r\n\r\n",
         HttpError::MalformedResponse},
        {"ChunkExtensionNul", chunkedHead + "5;a=b\0\r\nhello\r\n0\r\n\r\n"s, HttpError::MalformedResponse},
        {"ChunkExtensionUnclosedQuote", chunkedHead + "5;a=\"b\r\nhello\r\n0\r\n\r\n", HttpError::MalformedResponse},
        {"ChunkExtensionControlInQuote", chunkedHead + "5;a=\"\x01\"\r\nhello\r\n0\r\n\r\n",
         HttpError::MalformedResponse},

        // The message ends with the empty line after the trailers (RFC 9112
        // section 7.1.2), and trailer lines are field lines.
        {"EndBeforeTrailerSectionEnds", chunkedHead + "2\r\nok\r\n0\r\n", HttpError::Truncated},
        {"EndInTrailerField", chunkedHead + "2\r\nok\r\n0\r\nX-Sum: 1\r\n", HttpError::Truncated},
        {"TrailerSectionTooLong", chunkedHead + "2\r\nok\r\n0\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n",
         HttpError::TooLarge},
        {"TrailerWithoutColon", chunkedHead + "0\r\nX-Sum 1\r\n\r\n", HttpError::MalformedResponse},
        {"TrailerNameNotToken", chunkedHead + "0\r\nX Sum: 1\r\n\r\n", HttpError::MalformedResponse},
        {"TrailerBareCarriageReturn", chunkedHead + "0\r\nX-Sum: 1\r\r\n\r\n", HttpError::MalformedResponse},
        {"TrailerNul", chunkedHead + "0\r\nX-Sum: \0\r\n\r\n"s, HttpError::MalformedResponse},
    };
    return cases;
}

}  // namespace appcheck::test
