/*
 * Gives each transport failure its words and its public kind from a single table, and builds the
 * bounded reason text a result carries. Lookups by HttpError index the table directly, which is
 * sound only because the compile-time checks tie row positions to the enum's values. Lookups by
 * TransportKind search it instead, so both toString overloads return the same words.
 */
#include "http/http_error.h"

#include <cstddef>
#include <utility>

#include "appcheck/outcome.h"
#include "primitives/bounded_text.h"

namespace appcheck {
namespace {

// The words are string literals, so the pointers toString hands out stay valid for the whole run.
struct KindRow {
    HttpError kind;
    TransportKind reportedAs;
    const char* words;
};

// Each kind's words, written once: the transport's traces, the reasons of
// results and toString(TransportKind) all read them here. In the order of
// HttpError, one row each.
constexpr KindRow kKinds[] = {
    {HttpError::None, TransportKind::None, "none"},
    {HttpError::BadUrl, TransportKind::BadUrl, "URL rejected"},
    {HttpError::Resolve, TransportKind::NameNotResolved, "host name not resolved"},
    {HttpError::Refused, TransportKind::Refused, "connection refused"},
    {HttpError::Unreachable, TransportKind::Unreachable, "network or host unreachable"},
    {HttpError::Connect, TransportKind::ConnectFailed, "connection failed"},
    {HttpError::Send, TransportKind::SendFailed, "sending the request failed"},
    {HttpError::Timeout, TransportKind::Timeout, "deadline passed"},
    {HttpError::Receive, TransportKind::ReceiveFailed, "receiving the response failed"},
    {HttpError::MalformedResponse, TransportKind::Malformed, "malformed response"},
    {HttpError::TooLarge, TransportKind::TooLarge, "response too large"},
    {HttpError::Truncated, TransportKind::Truncated, "response truncated"},
    {HttpError::TlsHandshake, TransportKind::TlsHandshake, "TLS handshake failed"},
    {HttpError::TlsVerification, TransportKind::TlsVerification, "server certificate not trusted"},
    {HttpError::TlsPinMismatch, TransportKind::TlsPinMismatch, "server key matches no pinned key"},
    {HttpError::TlsTrustStore, TransportKind::TlsTrustStore, "no trust anchors loaded"},
    {HttpError::ProxyUnreachable, TransportKind::ProxyUnreachable, "proxy not reachable"},
    {HttpError::ProxyAuthentication, TransportKind::ProxyAuthentication, "proxy authentication required"},
    {HttpError::ProxyRefused, TransportKind::ProxyRefused, "proxy refused the tunnel"},
    {HttpError::ProxyAnswerTooLarge, TransportKind::ProxyAnswerTooLarge, "proxy answer too large"},
    {HttpError::ProxyProtocol, TransportKind::ProxyProtocol, "proxy answer malformed"},
    {HttpError::Cancelled, TransportKind::Cancelled, "cancelled"},
    {HttpError::HttpStatus, TransportKind::HttpStatus, "error status without the service's answer"},
    {HttpError::ContentEncoding, TransportKind::ContentEncoding, "unsupported content coding"},
};

constexpr std::size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

// Catches a row that is swapped, repeated or left out in the middle, since a later row then sits
// at the wrong index. A row missing at the end passes, and the count check below catches that.
constexpr bool rowsInEnumOrder() {
    for (std::size_t i = 0; i < kKindCount; ++i) {
        if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
    }
    return true;
}
static_assert(rowsInEnumOrder(), "one row per HttpError, in its order");
static_assert(static_cast<std::size_t>(HttpError::EndOfKinds) == kKindCount, "a row for every HttpError");

const KindRow* rowOf(HttpError error) {
    const auto index = static_cast<std::size_t>(error);
    // EndOfKinds, or a number cast to HttpError from outside the enum, falls past the table and
    // gets null, so both callers need a fallback.
    return index < kKindCount ? &kKinds[index] : nullptr;
}

}  // namespace

const char* toString(HttpError error) {
    const KindRow* row = rowOf(error);
    return row != nullptr ? row->words : "unknown";
}

TransportKind transportKindOf(HttpError error) {
    const KindRow* row = rowOf(error);
    // A value without a row still reports as a failure, never as None.
    return row != nullptr ? row->reportedAs : TransportKind::ConnectFailed;
}

const char* toString(TransportKind kind) {
    // Searches by reportedAs because rows follow the order of HttpError, and nothing here ties
    // TransportKind's numbering to it. If two rows shared a public kind, the first one's words
    // would be returned.
    for (const KindRow& row : kKinds) {
        if (row.reportedAs == kind) return row.words;
    }
    return "unknown";
}

// Text within the limit is moved in unchanged; only longer text goes through boundedText.
TransportFailure::TransportFailure(HttpError kind, std::string why)
    : error(kind), detail(why.size() > kMaxReasonBytes ? boundedText(why) : std::move(why)) {}

std::string TransportFailure::reason() const {
    std::string text = toString(error);
    if (!detail.empty()) text += ": " + detail;
    // Bounded again, because the words and ": " come on top of a detail that may already fill the
    // limit. Refused with detail "x" reads "connection refused: x".
    return boundedText(text);
}

}  // namespace appcheck
