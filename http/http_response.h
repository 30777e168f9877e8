#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/http_request.h"

namespace appcheck {

// What one exchange learns about the response; the body goes to a separate
// string of the caller. A record serves exactly one exchange.
struct HttpResponse {
    int status = 0;
    int minorVersion = 0;  // x of the final response's "HTTP/1.x"
    bool chunked = false;
    bool lastChunk = false;
    std::uint64_t contentLength = 0;
    std::uint64_t received = 0;        // body bytes received so far
    std::uint64_t chunkRemaining = 0;  // bytes of the current chunk still due
    HeaderMap headers;
    // The final status line's reason phrase as sent (no control bytes but
    // HTAB), at most kMaxReasonPhraseBytes of it.
    std::string reasonPhrase;
    static constexpr std::size_t kMaxReasonPhraseBytes = 128;
    // Every Proxy-Authenticate field value, in order: headers keeps only the
    // last line of a repeated field, and a proxy may offer each scheme on a
    // line of its own.
    std::vector<std::string> proxyAuthenticate;
};

}  // namespace appcheck
