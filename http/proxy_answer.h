#pragma once

// The proxy's answers, read: the answer to CONNECT, and the reasons a 407
// gives.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_error.h"
#include "http/proxy.h"
#include "http/response_reader.h"

namespace appcheck {

// Why a proxy answered 407, in words: no credentials, or refused ones; or,
// when its challenges (the Proxy-Authenticate field values) offer schemes
// and none of them is Basic, which schemes it asked for.
std::string proxyAuthenticationDetail(const ProxyConfig& proxy, const std::vector<std::string>& challenges = {});

// The authentication schemes of challenge field values (RFC 9110 section
// 11.6.1: a list of challenges, each a scheme token perhaps followed by a
// token68 or by auth-params), in order, as sent.
std::vector<std::string> challengeSchemes(const std::vector<std::string>& challenges);

// What the proxy's answer to CONNECT came to.
struct ConnectAnswer {
    TransportFailure failure;  // ok: a 2xx opened the tunnel; else why not, in words
    int status = 0;            // the final status, once the whole head was read
};

// Reads the proxy's answer to "CONNECT authority" from source, the whole head
// within maxHeadBytes. A 2xx opens the tunnel: its Content-Length and
// Transfer-Encoding are ignored (RFC 9110 section 9.3.6), but a byte after
// its head refuses it, as nothing may come before the service's TLS (the
// caller also looks at the socket for bytes not read yet). Otherwise the
// reason names the cause: credentials missing, refused, or a scheme other
// than Basic (407, and 401: only the proxy answers CONNECT); a proxy that
// could not reach the service (500, 502, 503, 504); any other refusal; an
// answer that is not HTTP, cut short or too large. The status text is
// quoted in printable ASCII, bounded, and left out when it repeats the
// credentials. On a failure of source itself, the failure's kind is
// source's and its detail says what was awaited.
ConnectAnswer readConnectAnswer(ByteSource& source, const ProxyConfig& proxy, std::string_view authority,
                                std::size_t maxHeadBytes);

}  // namespace appcheck
