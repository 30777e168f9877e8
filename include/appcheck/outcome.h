#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "appcheck/export.h"

namespace appcheck {

/// Which way a check-in ended.
/// NotChecked comes first, so that a result nobody filled (zeroed, or
/// default-made) can never read as Verified.
enum class Outcome {
    NotChecked,       ///< no call filled this result: a result's value before any call
    Verified,         ///< the answer is genuine, made for this request and fresh
    RequestFailed,    ///< no answer: the service was not reached, the exchange failed, or what came is not its answer
    BusinessFailure,  ///< the service answered with a code other than 200 (code and message say why)
    Tampered,         ///< the answer was not made for this request (its nonce differs): replayed or altered
    Stale,            ///< the service's clock is more than 30 s from this one (clockOffsetSeconds)
    Malformed,        ///< the answer does not open with the service key, or its fields are not what they must be
    /// The call could not run at all, and the service was not contacted:
    /// reason says why.
    CallFailed,
    /// Settings::pacing: the service was not contacted, because it asked for
    /// a pause (Retry-After) or the backoff after failures runs; retryAfter
    /// says how long is left.
    Throttled,
};

/// "Verified", "RequestFailed", ... as spelled above.
APPCHECK_API const char* toString(Outcome outcome);

/// How far the checks of an answer got, in order. Each step's check passed
/// when a later step is reached.
enum class Step {
    None,          ///< no answer, or one that did not open or is not one JSON value
    Opened,        ///< opened with the service key to one JSON value
    Accepted,      ///< its code is 200
    NonceMatched,  ///< it carries this request's nonce
    ClockMatched,  ///< its time is within 30 s of the local clock: every check passed
};

/// Why an exchange brought no usable answer, for RequestFailed; None for
/// every other outcome. New kinds are appended.
enum class TransportKind {
    None,                 ///< the exchange completed, or never ran
    BadUrl,               ///< the request URL was refused before anything was sent
    NameNotResolved,      ///< the host name has no address, or the lookup failed
    Refused,              ///< every address refused the connection
    Unreachable,          ///< no route to any address
    ConnectFailed,        ///< connecting failed for another reason
    SendFailed,           ///< sending the request failed
    Timeout,              ///< the deadline passed (lookup, connect, handshake, send or read)
    ReceiveFailed,        ///< receiving the answer failed
    Malformed,            ///< the answer is not well-formed HTTP/1.1
    TooLarge,             ///< the answer's head or body exceeds its bound
    Truncated,            ///< the stream ended before the answer did
    TlsHandshake,         ///< the TLS handshake failed
    TlsVerification,      ///< the server's certificate chain or name did not verify
    TlsPinMismatch,       ///< the server's key matches no pinned key
    TlsTrustStore,        ///< no trust anchors could be loaded
    HttpStatus,           ///< a status other than 2xx with a body that is not the service's answer
    ContentEncoding,      ///< the answer is in a content coding (gzip, ...) this client does not decode
    ProxyUnreachable,     ///< the proxy's name has no address, or no address took the connection
    ProxyAuthentication,  ///< the proxy answered 407: credentials missing or refused
    ProxyRefused,         ///< the proxy answered CONNECT with another status outside 2xx
    ProxyAnswerTooLarge,  ///< the proxy's answer head went past the header limit
    ProxyProtocol,        ///< the proxy's answer was not HTTP, or bytes followed its 2xx before TLS
    Cancelled,            ///< Client::cancel stopped the call
};

/// "none", "connection refused", "deadline passed", ... : the kind in words.
APPCHECK_API const char* toString(TransportKind kind);

/// What every check-in reports. Texts from the service (message, and the
/// values of the results below) are its bytes as sent, NUL and control
/// bytes included: escape them before showing them on a terminal.
/// These results are returned by value: a member added or changed in any of
/// them is a new major version (appcheck/version.h).
struct CheckResult {
    Outcome outcome = Outcome::NotChecked;  ///< which way the check-in ended
    Step reached = Step::None;              ///< how far the checks of the answer got
    /// Why, in words, for every outcome but Verified: the transport's reason
    /// (the system's or the TLS library's text), the key's, or which field of
    /// the answer was wrong. Never a key, the signature input or a nonce.
    std::string reason;
    /// RequestFailed from the exchange: the kind of transport failure, in
    /// the transport's words ("connection refused", "deadline passed",
    /// "server certificate not trusted", ...), toString(transportKind); the
    /// reason starts with it, except for HttpStatus, whose reason is the
    /// status line's code and phrase ("HTTP 502 Bad Gateway"). Empty
    /// otherwise.
    std::string transportError;
    int code = 0;         ///< the service's code, once read
    std::string message;  ///< the service's "msg" (BusinessFailure)
    /// The service's time minus the local time, in seconds (saturating), once
    /// the clock was read: Stale and Verified.
    std::int64_t clockOffsetSeconds = 0;

    /// The status code of the answer read (its status line at least), 0
    /// when no answer came.
    int httpStatus = 0;
    /// RequestFailed from the exchange: what kind of failure; else None.
    TransportKind transportKind = TransportKind::None;
    /// Settings::keptAnswersDirectory: true when the values of this result
    /// (latestVersion and tooLow, or text) are those of the last verified
    /// answer kept for this query, read back and checked again. Beside a
    /// failure on the way (RequestFailed, Throttled, or Malformed from a
    /// non-2xx answer), whose outcome and reason stay; or, with Verified,
    /// within Settings::minInterval, when the service was not contacted.
    bool kept = false;
    /// kept: the kept answer's age by the service's own signed time.
    std::int64_t keptAgeSeconds = 0;
    /// Throttled, and after a failure with Settings::pacing: how long until
    /// the service may be contacted again. Without pacing, the pause a 429 or
    /// 503 answer asked for (Retry-After). 0 otherwise.
    std::chrono::milliseconds retryAfter{0};
    /// Settings::keptAnswersDirectory: why this call could not use it as it
    /// should, in English; empty when nothing went wrong. Why no kept answer
    /// was offered (the directory is not used, and why; a kept file was
    /// damaged, unsafe, another query's, failed the checks or was too old),
    /// or why an answer or the pause could not be kept; several are joined
    /// with "; ". Empty with kept false after a failure on the way: nothing
    /// was kept yet. The trace has each as a line of its own.
    std::string keptProblem;

    /// True when the outcome is Verified.
    bool verified() const { return outcome == Outcome::Verified; }
};

/// What Client::checkVersion reports.
struct VersionResult : CheckResult {
    std::string latestVersion;  ///< Verified or kept: the latest published version
    bool tooLow = false;        ///< Verified or kept: the current version orders before it
};

/// What Client::fetchAnnouncement reports.
struct AnnouncementResult : CheckResult {
    std::string text;  ///< Verified or kept: the announcement
};

}  // namespace appcheck
