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

// Splits a header line (line end already removed) at its first ':'. The name
// is kept as received; the value is trimmed of spaces and tabs on both sides.
// False when the line holds no ':'.
bool parseHeaderLine(std::string_view line, std::string& name, std::string& value);

// Reads one response (RFC 9112) from a source that serves exactly one
// exchange: the status line, the header section and the body. It reads ahead
// through one buffer; bytes beyond the end of the message are never part of it.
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

    // Appends the body, framing removed, to body. True when it is complete.
    bool readBody(HttpResponse& response, std::string& body);

    HttpError error() const { return error_; }

private:
    enum class Framing { Unknown, NoBody, ContentLength, Chunked, UntilClose };

    // Takes the next line (line end removed) into line. At most limit bytes
    // may be consumed, line end included; more fails with whenTooLong, and
    // the end of the stream before the line end fails as Truncated.
    bool readLine(std::string& line, std::size_t limit, HttpError whenTooLong, std::size_t& consumed);
    // Makes sure the buffer holds at least one unread byte. False at the end
    // of the stream (error_ None) or on failure (error_ set).
    bool fill();
    // Moves up to wanted buffered bytes into body.
    std::size_t take(std::string& body, std::uint64_t wanted);

    bool readStatusLine(HttpResponse& response, std::size_t& headerBudget);
    bool readFieldLines(HttpResponse* response, std::size_t& headerBudget);
    bool chooseFraming(HttpResponse& response);

    bool readContentLengthBody(HttpResponse& response, std::string& body);
    bool readChunkedBody(HttpResponse& response, std::string& body);
    bool readUntilCloseBody(HttpResponse& response, std::string& body);
    bool readChunkLineEnd();
    void readTrailers();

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

    Framing framing_ = Framing::Unknown;
    std::vector<std::string> contentLengths_;
    std::vector<std::string> transferEncodings_;
};

}  // namespace appcheck
