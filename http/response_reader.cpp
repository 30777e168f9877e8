#include "http/response_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace appcheck {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) c = lowerAscii(c);
    return lowered;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    while (!text.empty() && isSpaceOrTab(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpaceOrTab(text.back())) text.remove_suffix(1);
    return text;
}

// Decimal digits only, at least one; a value too large for 64 bits
// saturates, which no limit admits.
std::optional<std::uint64_t> parseDecimal(std::string_view text) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!isDigit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

// The final coding of a Transfer-Encoding list spread over one or more field
// lines (RFC 9110 section 5.3: repeated lines join into one list).
std::string finalTransferCoding(const std::vector<std::string>& lines) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        std::string_view list = *line;
        while (!list.empty()) {
            const std::size_t comma = list.rfind(',');
            const std::string_view element =
                trimSpacesAndTabs(comma == std::string_view::npos ? list : list.substr(comma + 1));
            if (!element.empty()) return lowerAscii(element);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
        }
    }
    return {};
}

}  // namespace

bool parseHeaderLine(std::string_view line, std::string& name, std::string& value) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    name.assign(line.substr(0, colon));
    value.assign(trimSpacesAndTabs(line.substr(colon + 1)));
    return true;
}

ResponseReader::ResponseReader(ByteSource& source, std::size_t maxHeaderBytes,
                               std::size_t maxBodyBytes)
    : source_(source),
      maxHeaderBytes_(maxHeaderBytes),
      maxBodyBytes_(maxBodyBytes),
      buffer_(kReceiveBytes) {}

bool ResponseReader::fail(HttpError error) {
    error_ = error;
    return false;
}

bool ResponseReader::fill() {
    if (begin_ < end_) return true;
    begin_ = end_ = 0;
    const ReceiveResult result = source_.receive(buffer_.data(), buffer_.size());
    if (result.count == 0) {
        error_ = result.error;
        return false;
    }
    end_ = std::min(result.count, buffer_.size());
    return true;
}

std::size_t ResponseReader::take(std::string& body, std::uint64_t wanted) {
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(end_ - begin_, wanted));
    body.append(buffer_.data() + begin_, count);
    begin_ += count;
    return count;
}

bool ResponseReader::readLine(std::string& line, std::size_t limit, HttpError whenTooLong,
                              std::size_t& consumed) {
    line.clear();
    consumed = 0;
    for (;;) {
        // A line cut off by the end of the stream is a truncated response.
        if (!fill()) return fail(error_ == HttpError::None ? HttpError::Truncated : error_);
        const char* start = buffer_.data() + begin_;
        const std::size_t available = end_ - begin_;
        const char* lineFeed = static_cast<const char*>(std::memchr(start, '\n', available));
        const std::size_t segment =
            lineFeed != nullptr ? static_cast<std::size_t>(lineFeed - start) + 1 : available;
        if (segment > limit - consumed) return fail(whenTooLong);
        line.append(start, segment);
        begin_ += segment;
        consumed += segment;
        if (lineFeed != nullptr) {
            // CR LF or a bare LF ends a line (RFC 9112 section 2.2).
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
    }
}

bool ResponseReader::readHeaders(HttpResponse& response) {
    // One budget for everything before the body, interim responses included,
    // so that an endless run of 1xx answers is bounded too.
    std::size_t headerBudget = maxHeaderBytes_;
    for (;;) {
        if (!readStatusLine(response, headerBudget)) return false;
        // Interim responses carry no body (RFC 9110 section 15.2).
        const bool interim = response.status >= 100 && response.status <= 199;
        if (!readFieldLines(interim ? nullptr : &response, headerBudget)) return false;
        if (!interim) return chooseFraming(response);
    }
}

bool ResponseReader::readStatusLine(HttpResponse& response, std::size_t& headerBudget) {
    std::string line;
    std::size_t consumed = 0;
    if (!readLine(line, headerBudget, HttpError::TooLarge, consumed)) return false;
    headerBudget -= consumed;

    // HTTP/1.x SP 3DIGIT [SP reason] (RFC 9112 section 4).
    constexpr std::string_view kVersionPrefix = "HTTP/1.";
    const bool wellFormed = line.size() >= 12 && line.compare(0, 7, kVersionPrefix) == 0 &&
                            isDigit(line[7]) && line[8] == ' ' && isDigit(line[9]) &&
                            isDigit(line[10]) && isDigit(line[11]) &&
                            (line.size() == 12 || line[12] == ' ');
    if (!wellFormed) return fail(HttpError::MalformedResponse);
    response.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    return true;
}

bool ResponseReader::readFieldLines(HttpResponse* response, std::size_t& headerBudget) {
    // Lower-cased name -> the name as stored, so a repeated name replaces the
    // earlier entry whatever its case.
    std::map<std::string, std::string> storedNames;
    std::string line;
    std::string name;
    std::string value;
    for (;;) {
        std::size_t consumed = 0;
        if (!readLine(line, headerBudget, HttpError::TooLarge, consumed)) return false;
        headerBudget -= consumed;
        if (line.empty()) return true;
        if (!parseHeaderLine(line, name, value)) return fail(HttpError::MalformedResponse);
        if (response == nullptr) continue;

        std::string key = lowerAscii(name);
        if (key == "content-length") contentLengths_.push_back(value);
        if (key == "transfer-encoding") transferEncodings_.push_back(value);
        auto stored = storedNames.find(key);
        if (stored != storedNames.end()) {
            response->headers.erase(stored->second);
            stored->second = name;
        } else {
            storedNames.emplace(std::move(key), name);
        }
        response->headers[name] = value;
    }
}

bool ResponseReader::chooseFraming(HttpResponse& response) {
    // RFC 9112 section 6.3, in its order. 204 and 304 never carry content;
    // waiting for a close there would hang on a server that keeps the
    // connection open, as ours asks it to.
    if (response.status == 204 || response.status == 304) {
        framing_ = Framing::NoBody;
        return true;
    }
    if (!transferEncodings_.empty()) {
        // Content-Length beside Transfer-Encoding is ignored. A final coding
        // other than chunked is delimited by the close.
        if (finalTransferCoding(transferEncodings_) == "chunked") {
            response.chunked = true;
            framing_ = Framing::Chunked;
        } else {
            framing_ = Framing::UntilClose;
        }
        return true;
    }
    if (!contentLengths_.empty()) {
        std::optional<std::uint64_t> length;
        for (const std::string& text : contentLengths_) {
            const auto parsed = parseDecimal(text);
            if (!parsed || (length && *length != *parsed)) return fail(HttpError::MalformedResponse);
            length = parsed;
        }
        if (*length > maxBodyBytes_) return fail(HttpError::TooLarge);
        response.contentLength = *length;
        framing_ = Framing::ContentLength;
        return true;
    }
    framing_ = Framing::UntilClose;
    return true;
}

std::uint64_t ResponseReader::roomLeft(const HttpResponse& response) const {
    return maxBodyBytes_ - std::min<std::uint64_t>(response.received, maxBodyBytes_);
}

bool ResponseReader::readBody(HttpResponse& response, std::string& body) {
    switch (framing_) {
        case Framing::Unknown: return fail(HttpError::MalformedResponse);
        case Framing::NoBody: return true;
        case Framing::ContentLength: return readContentLengthBody(response, body);
        case Framing::Chunked: return readChunkedBody(response, body);
        case Framing::UntilClose: return readUntilCloseBody(response, body);
    }
    return fail(HttpError::MalformedResponse);
}

bool ResponseReader::readContentLengthBody(HttpResponse& response, std::string& body) {
    // The length is known: one allocation instead of regrowing (and copying)
    // the body, capped so that an announced length reserves nothing huge.
    constexpr std::uint64_t kMaxUpFrontReserve = 16u << 20;
    body.reserve(body.size() + static_cast<std::size_t>(std::min(
                                   response.contentLength - response.received, kMaxUpFrontReserve)));
    while (response.received < response.contentLength) {
        if (!fill()) return fail(error_ == HttpError::None ? HttpError::Truncated : error_);
        // Bytes past the declared length are not part of the body.
        response.received += take(body, response.contentLength - response.received);
    }
    return true;
}

bool ResponseReader::readUntilCloseBody(HttpResponse& response, std::string& body) {
    for (;;) {
        if (!fill()) return error_ == HttpError::None;
        const std::size_t available = end_ - begin_;
        if (available > roomLeft(response)) return fail(HttpError::TooLarge);
        response.received += take(body, available);
    }
}

bool ResponseReader::readChunkedBody(HttpResponse& response, std::string& body) {
    std::string line;
    for (;;) {
        std::size_t consumed = 0;
        if (!readLine(line, kMaxChunkLineBytes, HttpError::MalformedResponse, consumed)) return false;

        // chunk-size [BWS] [";" extension] line end (RFC 9112 section 7.1).
        std::size_t position = 0;
        std::uint64_t size = 0;
        bool tooLarge = false;
        for (; position < line.size() && hexValue(line[position]) >= 0; ++position) {
            // Stops growing before it could overflow; such a chunk fails below.
            if (tooLarge || size > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
                tooLarge = true;
                continue;
            }
            size = size * 16 + static_cast<std::uint64_t>(hexValue(line[position]));
        }
        if (position == 0) return fail(HttpError::MalformedResponse);
        while (position < line.size() && isSpaceOrTab(line[position])) ++position;
        if (position < line.size() && line[position] != ';') return fail(HttpError::MalformedResponse);
        if (tooLarge || size > roomLeft(response)) return fail(HttpError::TooLarge);

        if (size == 0) {
            response.lastChunk = true;
            readTrailers();
            return true;
        }
        response.chunkRemaining = size;
        while (response.chunkRemaining > 0) {
            if (!fill()) return fail(error_ == HttpError::None ? HttpError::Truncated : error_);
            const std::size_t taken = take(body, response.chunkRemaining);
            response.chunkRemaining -= taken;
            response.received += taken;
        }
        if (!readChunkLineEnd()) return false;
    }
}

bool ResponseReader::readChunkLineEnd() {
    auto next = [this]() -> int {
        if (!fill()) return -1;
        return static_cast<unsigned char>(buffer_[begin_++]);
    };
    int c = next();
    if (c == '\r') c = next();
    if (c == '\n') return true;
    if (c < 0) return fail(error_ == HttpError::None ? HttpError::Truncated : error_);
    return fail(HttpError::MalformedResponse);
}

void ResponseReader::readTrailers() {
    // The body is complete once the zero-size chunk arrived; trailer lines are
    // read up to the empty line and ignored. However that reading stops (end
    // of stream, an error, too much), the body stands.
    std::string line;
    std::size_t budget = maxHeaderBytes_;
    for (;;) {
        std::size_t consumed = 0;
        if (!readLine(line, budget, HttpError::TooLarge, consumed)) break;
        budget -= consumed;
        if (line.empty()) break;
    }
    error_ = HttpError::None;
}

}  // namespace appcheck
