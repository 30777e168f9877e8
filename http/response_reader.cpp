#include "http/response_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "primitives/ascii.h"

namespace appcheck {
namespace {

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

// field-vchar, SP or HTAB (RFC 9110 section 5.5): every byte but the controls
// and DEL; obs-text (0x80-0xFF) passes.
bool isFieldValueByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
}

// A Content-Length: decimal digits only, at least one. A value too large
// for 64 bits is beyond every limit, and reads as the largest.
std::optional<std::uint64_t> parseLength(std::string_view text) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
    return readDecimal(text, kMax).value_or(kMax);
}

// Takes the pieces of RFC 9110 section 5.6 off the front of a field value or
// a chunk-size line. Each taker leaves the text as it was when it fails.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool atEnd() const { return text_.empty(); }

    bool take(char c) {
        if (text_.empty() || text_.front() != c) return false;
        text_.remove_prefix(1);
        return true;
    }

    void skipSpaces() {
        while (!text_.empty() && isSpaceOrTab(text_.front())) text_.remove_prefix(1);
    }

    // Empty when no token starts here.
    std::string_view token() {
        std::size_t length = 0;
        while (length < text_.size() && isTokenChar(text_[length])) ++length;
        const std::string_view taken = text_.substr(0, length);
        text_.remove_prefix(length);
        return taken;
    }

    // DQUOTE *( qdtext / quoted-pair ) DQUOTE (RFC 9110 section 5.6.4).
    bool quotedString() {
        Cursor rest = *this;
        if (!rest.take('"')) return false;
        while (!rest.atEnd()) {
            const char c = rest.text_.front();
            rest.text_.remove_prefix(1);
            if (c == '"') {
                *this = rest;
                return true;
            }
            if (!isFieldValueByte(c)) return false;
            if (c == '\\') {
                if (rest.atEnd() || !isFieldValueByte(rest.text_.front())) return false;
                rest.text_.remove_prefix(1);
            }
        }
        return false;
    }

    // *( OWS ";" OWS name [ OWS "=" OWS ( token / quoted-string ) ] ): the
    // parameters of a transfer coding (value required, RFC 9110 section
    // 10.1.4) or the extensions of a chunk (value optional, RFC 9112 section
    // 7.1.1). False on a malformed one; count says how many were taken.
    bool parameters(bool valueRequired, std::size_t& count) {
        count = 0;
        for (;;) {
            Cursor rest = *this;
            rest.skipSpaces();
            if (!rest.take(';')) return true;
            rest.skipSpaces();
            if (rest.token().empty()) return false;
            Cursor beforeValue = rest;
            rest.skipSpaces();
            if (rest.take('=')) {
                rest.skipSpaces();
                if (!rest.quotedString() && rest.token().empty()) return false;
            } else if (valueRequired) {
                return false;
            } else {
                rest = beforeValue;
            }
            *this = rest;
            ++count;
        }
    }

private:
    std::string_view text_;
};

struct ListElement {
    std::string name;  // lower-cased
    std::size_t parameters = 0;
};

// A comma-separated list (RFC 9110 section 5.6.1) of tokens, each perhaps
// with parameters, appended to elements. Empty elements are skipped, as the
// list rule asks. False when an element is anything else.
bool parseList(std::string_view text, bool withParameters, std::vector<ListElement>& elements) {
    Cursor cursor(text);
    for (;;) {
        cursor.skipSpaces();
        if (cursor.atEnd()) return true;
        if (cursor.take(',')) continue;
        ListElement element;
        element.name = lowerAscii(cursor.token());
        if (element.name.empty()) return false;
        if (withParameters && !cursor.parameters(true, element.parameters)) return false;
        cursor.skipSpaces();
        if (!cursor.atEnd() && !cursor.take(',')) return false;
        elements.push_back(std::move(element));
    }
}

}  // namespace

std::optional<std::vector<std::string>> contentCodings(std::string_view value) {
    std::vector<ListElement> elements;
    if (!parseList(value, false, elements)) return std::nullopt;
    std::vector<std::string> codings;
    codings.reserve(elements.size());
    for (ListElement& element : elements) codings.push_back(std::move(element.name));
    return codings;
}

bool parseHeaderLine(std::string_view line, std::string& name, std::string& value) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    // No whitespace may stand between the name and the colon, and a line
    // that starts with whitespace is obsolete folding (RFC 9112 section 5.1
    // and 5.2): both leave a name that is not a token.
    const std::string_view fieldName = line.substr(0, colon);
    const std::string_view fieldValue = trimSpacesAndTabs(line.substr(colon + 1));
    if (!isToken(fieldName)) return false;
    if (!std::all_of(fieldValue.begin(), fieldValue.end(), isFieldValueByte)) return false;
    name.assign(fieldName);
    value.assign(fieldValue);
    return true;
}

ResponseReader::ResponseReader(ByteSource& source, std::size_t maxHeaderBytes, std::size_t maxBodyBytes)
    : source_(source), maxHeaderBytes_(maxHeaderBytes), maxBodyBytes_(maxBodyBytes), buffer_(kReceiveBytes) {}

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
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - begin_, wanted));
    body.append(buffer_.data() + begin_, count);
    begin_ += count;
    return count;
}

bool ResponseReader::readLine(std::string& line, std::size_t limit, HttpError whenTooLong, std::size_t& consumed) {
    line.clear();
    consumed = 0;
    for (;;) {
        // A line cut off by the end of the stream is a truncated response.
        if (!fill()) return fail(error_ == HttpError::None ? HttpError::Truncated : error_);
        const char* start = buffer_.data() + begin_;
        const std::size_t available = end_ - begin_;
        const char* lineFeed = static_cast<const char*>(std::memchr(start, '\n', available));
        const std::size_t segment = lineFeed != nullptr ? static_cast<std::size_t>(lineFeed - start) + 1 : available;
        if (segment > limit - consumed) return fail(whenTooLong);
        line.append(start, segment);
        begin_ += segment;
        consumed += segment;
        if (lineFeed != nullptr) {
            // CR LF or a bare LF ends a line (RFC 9112 section 2.2). Any other
            // CR stays in the line, where every caller refuses it.
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
    }
}

bool ResponseReader::readHeaders(HttpResponse& response) {
    if (stage_ != Stage::Head) {
        if (stage_ != Stage::Failed) error_ = HttpError::MalformedResponse;
        stage_ = Stage::Failed;
        return false;
    }
    const bool ok = readHead(response);
    stage_ = ok ? Stage::Body : Stage::Failed;
    return ok;
}

bool ResponseReader::readHead(HttpResponse& response) {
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

    // HTTP/1.x SP 3DIGIT [SP reason] (RFC 9112 section 4); the reason holds
    // no control byte but HTAB, so no bare CR either.
    constexpr std::string_view kVersionPrefix = "HTTP/1.";
    const bool wellFormed = line.size() >= 12 && line.compare(0, 7, kVersionPrefix) == 0 && isDigit(line[7]) &&
                            line[8] == ' ' && isDigit(line[9]) && isDigit(line[10]) && isDigit(line[11]) &&
                            (line.size() == 12 || line[12] == ' ') &&
                            std::all_of(line.begin() + 12, line.end(), isFieldValueByte);
    if (!wellFormed) return fail(HttpError::MalformedResponse);
    const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    // RFC 9110 section 15: codes run from 100 to 599. Nothing here asks to
    // switch protocols, so a 101 answers a request that was never made.
    if (status < 100 || status > 599) return fail(HttpError::MalformedResponse);
    if (status == 101) {
        response.status = status;  // so a caller can name what came
        return fail(HttpError::MalformedResponse);
    }
    response.status = status;
    response.minorVersion = line[7] - '0';
    response.reasonPhrase = line.size() > 13 ? line.substr(13, HttpResponse::kMaxReasonPhraseBytes) : std::string();
    return true;
}

bool ResponseReader::readFieldLines(HttpResponse* response, std::size_t& headerBudget) {
    // Lower-cased name -> the name as stored, so a repeated name replaces the
    // earlier entry whatever its case.
    std::map<std::string, std::string> storedNames;
    std::string line;
    std::string field;  // the field line being read, folds joined
    bool haveField = false;
    for (;;) {
        std::size_t consumed = 0;
        if (!readLine(line, headerBudget, HttpError::TooLarge, consumed)) return false;
        headerBudget -= consumed;
        if (!line.empty() && isSpaceOrTab(line.front())) {
            // Obsolete line folding (RFC 9112 section 5.2): the line goes on
            // the field line before it, the fold replaced by one space before
            // the value is read. Before the first field line there is none to
            // go on (RFC 9112 section 2.2), so that stays malformed.
            if (!haveField) return fail(HttpError::MalformedResponse);
            while (!field.empty() && isSpaceOrTab(field.back())) field.pop_back();
            field += ' ';
            field.append(trimSpacesAndTabs(line));
            continue;
        }
        if (haveField && !takeFieldLine(field, response, storedNames)) return false;
        if (line.empty()) return true;
        field.swap(line);
        haveField = true;
    }
}

bool ResponseReader::takeFieldLine(const std::string& line, HttpResponse* response,
                                   std::map<std::string, std::string>& storedNames) {
    std::string name;
    std::string value;
    if (!parseHeaderLine(line, name, value)) return fail(HttpError::MalformedResponse);
    if (response == nullptr) return true;

    std::string key = lowerAscii(name);
    if (key == "content-length") contentLengths_.push_back(value);
    if (key == "transfer-encoding") transferEncodings_.push_back(value);
    if (key == "proxy-authenticate") response->proxyAuthenticate.push_back(value);
    if (key == "connection") {
        std::vector<ListElement> options;
        if (!parseList(value, false, options)) connectionClose_ = true;
        for (const ListElement& option : options) {
            if (option.name == "close") connectionClose_ = true;
        }
    }
    auto stored = storedNames.find(key);
    if (stored != storedNames.end()) {
        response->headers.erase(stored->second);
        stored->second = name;
    } else {
        storedNames.emplace(std::move(key), name);
    }
    response->headers[name] = value;
    return true;
}

bool ResponseReader::chooseFraming(HttpResponse& response) {
    if (connectAnswer_ && response.status >= 200 && response.status <= 299) {
        framing_ = Framing::NoBody;
        return true;
    }
    // Every framing field is checked whatever the status: a response that
    // could be framed two ways is malformed even where neither way is used.
    bool chunked = false;
    if (!transferEncodings_.empty()) {
        // RFC 9112 section 6.1: HTTP/1.0 has no transfer codings, so such a
        // field may have passed through a hop that did not frame by it; and
        // beside a Content-Length it is the classic smuggling pair. Either
        // way the bytes do not say where the message ends.
        if (response.minorVersion == 0 || !contentLengths_.empty()) {
            return fail(HttpError::MalformedResponse);
        }
        // Repeated lines join into one list (RFC 9110 section 5.3).
        std::vector<ListElement> codings;
        for (const std::string& line : transferEncodings_) {
            if (!parseList(line, true, codings)) return fail(HttpError::MalformedResponse);
        }
        if (codings.empty()) return fail(HttpError::MalformedResponse);
        std::size_t chunkedCount = 0;
        for (const ListElement& coding : codings) {
            if (coding.name != "chunked") continue;
            // chunked takes no parameters and is applied at most once.
            if (coding.parameters > 0 || ++chunkedCount > 1) return fail(HttpError::MalformedResponse);
        }
        chunked = codings.back().name == "chunked";
    }
    std::optional<std::uint64_t> length;
    for (const std::string& text : contentLengths_) {
        // Repeated lines must agree (RFC 9110 section 8.6); a list, a sign or
        // inner whitespace is no length at all.
        const auto parsed = parseLength(text);
        if (!parsed || (length && *length != *parsed)) return fail(HttpError::MalformedResponse);
        length = parsed;
    }

    // RFC 9112 section 6.3, in its order. 204 and 304 never carry content;
    // waiting for a close there would hang on a server that keeps the
    // connection open, as ours asks it to.
    if (response.status == 204 || response.status == 304) {
        framing_ = Framing::NoBody;
        return true;
    }
    if (!transferEncodings_.empty()) {
        // A final coding other than chunked is delimited by the close.
        response.chunked = chunked;
        framing_ = chunked ? Framing::Chunked : Framing::UntilClose;
        return true;
    }
    if (length) {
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
    if (stage_ != Stage::Body) {
        if (stage_ != Stage::Failed) error_ = HttpError::MalformedResponse;
        stage_ = Stage::Failed;
        return false;
    }
    const bool ok = readFramedBody(response, body);
    stage_ = ok ? Stage::Done : Stage::Failed;
    return ok;
}

bool ResponseReader::readFramedBody(HttpResponse& response, std::string& body) {
    switch (framing_) {
        case Framing::Unknown: return fail(HttpError::MalformedResponse);
        case Framing::NoBody: return true;
        case Framing::ContentLength: return readContentLengthBody(response, body);
        case Framing::Chunked: return readChunkedBody(response, body);
        case Framing::UntilClose: return readUntilCloseBody(response, body);
    }
    return fail(HttpError::MalformedResponse);
}

bool ResponseReader::reusable(const HttpResponse& response) const {
    // RFC 9112 section 9.3: HTTP/1.0 closes unless asked otherwise, and a
    // close-delimited body leaves nothing to reuse. A higher minor version
    // speaks 1.1 (RFC 9110 section 2.5).
    const bool framed =
        framing_ == Framing::ContentLength || framing_ == Framing::Chunked || framing_ == Framing::NoBody;
    return stage_ == Stage::Done && framed && response.minorVersion >= 1 && !connectionClose_ && bufferedBytes() == 0;
}

bool ResponseReader::readContentLengthBody(HttpResponse& response, std::string& body) {
    // The length is known: one allocation instead of regrowing (and copying)
    // the body, capped so that an announced length reserves nothing huge.
    constexpr std::uint64_t kMaxUpFrontReserve = 16u << 20;
    body.reserve(body.size() +
                 static_cast<std::size_t>(std::min(response.contentLength - response.received, kMaxUpFrontReserve)));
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

        // chunk-size [BWS] [chunk-ext] line end (RFC 9112 section 7.1): hex
        // digits only, so no sign, no "0x", no leading whitespace.
        std::size_t position = 0;
        std::uint64_t size = 0;
        bool tooLarge = false;
        for (; position < line.size() && hexDigitValue(line[position]) >= 0; ++position) {
            // Stops growing before it could overflow; such a chunk fails below.
            if (tooLarge || size > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
                tooLarge = true;
                continue;
            }
            size = size * 16 + static_cast<std::uint64_t>(hexDigitValue(line[position]));
        }
        if (position == 0) return fail(HttpError::MalformedResponse);
        // Extensions are ignored but must parse, so that no control byte or
        // bare CR hides in them.
        Cursor extensions(std::string_view(line).substr(position));
        std::size_t extensionCount = 0;
        if (!extensions.parameters(false, extensionCount)) return fail(HttpError::MalformedResponse);
        extensions.skipSpaces();
        if (!extensions.atEnd()) return fail(HttpError::MalformedResponse);
        if (tooLarge || size > roomLeft(response)) return fail(HttpError::TooLarge);

        if (size == 0) {
            response.lastChunk = true;
            return readTrailers();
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

bool ResponseReader::readTrailers() {
    // The message ends with the empty line after the trailer fields (RFC 9112
    // section 7.1.2); until then it is not complete, however long the peer
    // waits or however much it sends. The fields are checked like header
    // fields, under a bound of their own, and dropped.
    std::size_t budget = maxHeaderBytes_;
    return readFieldLines(nullptr, budget);
}

const char* ResponseReader::framingName() const {
    switch (framing_) {
        case Framing::Unknown: return "unknown";
        case Framing::NoBody: return "no body";
        case Framing::ContentLength: return "Content-Length";
        case Framing::Chunked: return "chunked";
        case Framing::UntilClose: return "until the connection closes";
    }
    return "unknown";
}

}  // namespace appcheck
