#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_error.h"
#include "http/http_response.h"

namespace appcheck {

// One receive: count > 0 bytes, or count 0 with error None at the end of the
// stream, or count 0 with the reason the receive failed.
struct ReceiveResult {
    std::size_t count = 0;
    HttpError error = HttpError::None;
};

// Where the response reader gets its bytes: the socket in an exchange, a
// scripted source in tests and fuzzing.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual ReceiveResult receive(char* buffer, std::size_t capacity) = 0;
};

// Splits a field line (line end already removed) at its first ':'. The name
// is kept as received; the value is trimmed of spaces and tabs on both sides.
// False when the line is not a field line (RFC 9112 section 5, RFC 9110
// section 5.5): no ':', a name that is not a token (empty, whitespace before
// the colon, a line that starts with whitespace), or a value holding a
// control byte other than HTAB (a bare CR, NUL, DEL). The reader joins an
// obsolete line folding to its field line before it calls this.
bool parseHeaderLine(std::string_view line, std::string& name, std::string& value);

// The codings a Content-Encoding value names (RFC 9110 section 8.4), lower
// case, read by the list rule the reader applies to every list field (empty
// elements skipped); nullopt when the value is no list of tokens.
std::optional<std::vector<std::string>> contentCodings(std::string_view value);

// Reads one response (RFC 9112) from a source: the status line, the header
// section and the body. It reads ahead through one buffer; bytes beyond the
// end of the message are never part of it, and stay buffered (bufferedBytes).
//
// A reader serves exactly one response: readHeaders once, then readBody once.
// Any other call, and any call after a failure, fails (a call out of order
// with MalformedResponse; after a failure error() keeps the first reason).
// To read a second response from the same connection, make a new reader, and
// only after reusable() said yes.
//
// Every field that decides the framing is checked before it is believed: a
// response whose bytes could be framed two ways is malformed, never guessed.
class ResponseReader {
public:
    static constexpr std::size_t kReceiveBytes = 16 * 1024;
    // A chunk-size line carries a size and perhaps an extension; nothing
    // legitimate comes near this.
    static constexpr std::size_t kMaxChunkLineBytes = 4096;

    ResponseReader(ByteSource& source, std::size_t maxHeaderBytes, std::size_t maxBodyBytes);

    // Reads the status line and header lines into response, skipping interim
    // 1xx responses, and chooses the body framing. False on failure; error()
    // says why.
    bool readHeaders(HttpResponse& response);

    // Appends the body, framing removed, to body. True when it is complete;
    // a chunked body is complete once its trailer section has ended too.
    bool readBody(HttpResponse& response, std::string& body);

    // Reads the answer to a CONNECT: a 2xx then ends with its head, whatever
    // Content-Length or Transfer-Encoding it carries (RFC 9110 section 9.3.6
    // says to ignore them there), and what follows it belongs to the tunnel.
    // Any other status is read as usual. Call before readHeaders.
    void expectConnectAnswer() { connectAnswer_ = true; }

    HttpError error() const { return error_; }

    // Whether the connection may carry another request after this response
    // (the response read by this reader). True only after readBody succeeded
    // on an HTTP/1.1 response whose end the framing told (Content-Length,
    // chunked, or a status without content), with no Connection field
    // carrying "close" (or not a plain token list), and with no byte past the
    // message received: a peer that sent more than its answer is not trusted
    // with another request. The caller still has to check that nothing
    // arrived on the connection since.
    bool reusable(const HttpResponse& response) const;

    // Bytes received beyond what has been read so far; after a complete
    // response, bytes the peer sent beyond its end.
    std::size_t bufferedBytes() const { return end_ - begin_; }

    // How the body is delimited, in words, once the headers are read.
    const char* framingName() const;

private:
    enum class Framing { Unknown, NoBody, ContentLength, Chunked, UntilClose };
    enum class Stage { Head, Body, Done, Failed };

    // Takes the next line (line end removed) into line. At most limit bytes
    // may be consumed, line end included; more fails with whenTooLong, and
    // the end of the stream before the line end fails as Truncated.
    bool readLine(std::string& line, std::size_t limit, HttpError whenTooLong, std::size_t& consumed);
    // Makes sure the buffer holds at least one unread byte. False at the end
    // of the stream (error_ None) or on failure (error_ set).
    bool fill();
    // Moves up to wanted buffered bytes into body.
    std::size_t take(std::string& body, std::uint64_t wanted);

    bool readHead(HttpResponse& response);
    bool readStatusLine(HttpResponse& response, std::size_t& headerBudget);
    // Reads field lines up to the empty line; with response null (interim
    // responses, trailers) they are checked and dropped.
    bool readFieldLines(HttpResponse* response, std::size_t& headerBudget);
    // Checks one field line (folds already joined) and, with a response,
    // stores it.
    bool takeFieldLine(const std::string& line, HttpResponse* response,
                       std::map<std::string, std::string>& storedNames);
    bool chooseFraming(HttpResponse& response);

    bool readFramedBody(HttpResponse& response, std::string& body);
    bool readContentLengthBody(HttpResponse& response, std::string& body);
    bool readChunkedBody(HttpResponse& response, std::string& body);
    bool readUntilCloseBody(HttpResponse& response, std::string& body);
    bool readChunkLineEnd();
    bool readTrailers();

    // Body bytes still allowed under the bound.
    std::uint64_t roomLeft(const HttpResponse& response) const;
    bool fail(HttpError error);

    ByteSource& source_;
    std::size_t maxHeaderBytes_;
    std::size_t maxBodyBytes_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;  // first unread byte in buffer_
    std::size_t end_ = 0;    // one past the last received byte
    HttpError error_ = HttpError::None;

    Stage stage_ = Stage::Head;
    Framing framing_ = Framing::Unknown;
    std::vector<std::string> contentLengths_;
    std::vector<std::string> transferEncodings_;
    bool connectionClose_ = false;  // a Connection field says close, or is not a token list
    bool connectAnswer_ = false;
};

}  // namespace appcheck
