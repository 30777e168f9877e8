#pragma once

#include <string>

namespace appcheck {

// appcheck/outcome.h: what a result reports.
enum class TransportKind;

// Why an exchange brought no usable answer; None after a success. The kinds
// stay distinct so that a caller (and --verbose) can say what went wrong.
// A new kind takes its row in the table of http_error.cpp, which gives its
// words and the public kind it reports as.
enum class HttpError {
    None,
    BadUrl,       // the URL was rejected before anything was resolved
    Resolve,      // the host name has no address (or the lookup failed)
    Refused,      // every address refused the connection
    Unreachable,  // no route to any address
    Connect,      // connecting failed for another reason
    Send,
    Timeout,  // the deadline passed (lookup, connect, handshake or read)
    Receive,
    MalformedResponse,
    TooLarge,
    Truncated,        // the stream ended before the response did
    TlsHandshake,     // the TLS handshake failed (protocol, peer not speaking TLS)
    TlsVerification,  // the peer's certificate chain or name did not verify
    TlsPinMismatch,   // the peer's key matches none of the pinned keys
    TlsTrustStore,    // no trust anchors could be loaded
    // Through a forward proxy:
    ProxyUnreachable,     // the proxy's name has no address, or no address took the connection
    ProxyAuthentication,  // the proxy answered 407: credentials missing or refused
    ProxyRefused,         // the proxy answered CONNECT with another status outside 2xx
    ProxyAnswerTooLarge,  // the proxy's answer head went past the header limit
    ProxyProtocol,        // the proxy's answer was not HTTP, or bytes followed its 2xx before TLS
    Cancelled,            // the caller stopped the exchange (CancelSignal)
    // Found above the transport, in an answer that did arrive:
    HttpStatus,       // a status outside 2xx whose body is not the service's answer
    ContentEncoding,  // the body is in a content coding (gzip, ...) this client does not decode
    // No kind: one past the last, so that the table's check and a loop over
    // the kinds reach a new one without naming it.
    EndOfKinds,
};

// The kind in words: "connection refused", "deadline passed", ...; "none"
// for None. The same words as toString(TransportKind) of its public kind.
const char* toString(HttpError error);

// The public kind a failure reports as (CheckResult::transportKind).
TransportKind transportKindOf(HttpError error);

// What a step of the transport came to: no failure (ok), or its kind and
// one line saying why (the system's or the TLS library's text, the
// addresses tried), bounded so that no peer can make it grow.
struct TransportFailure {
    HttpError error = HttpError::None;
    std::string detail;

    TransportFailure() = default;
    TransportFailure(HttpError kind, std::string why);

    bool ok() const { return error == HttpError::None; }
    // "words: detail" (the words alone when there is no detail), bounded:
    // the reason a result gives for this failure.
    std::string reason() const;
};

}  // namespace appcheck
