#pragma once

namespace appcheck {

// Why an exchange failed; None after a success. The kinds stay distinct so
// that a caller (and --verbose) can say what went wrong.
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
};

const char* toString(HttpError error);

}  // namespace appcheck
