#include "http/http_error.h"

namespace appcheck {

const char* toString(HttpError error) {
    switch (error) {
        case HttpError::None: return "no error";
        case HttpError::BadUrl: return "URL rejected";
        case HttpError::Resolve: return "host name not resolved";
        case HttpError::Refused: return "connection refused";
        case HttpError::Unreachable: return "network or host unreachable";
        case HttpError::Connect: return "connection failed";
        case HttpError::Send: return "sending the request failed";
        case HttpError::Timeout: return "deadline passed";
        case HttpError::Receive: return "receiving the response failed";
        case HttpError::MalformedResponse: return "malformed response";
        case HttpError::TooLarge: return "response too large";
        case HttpError::Truncated: return "response truncated";
        case HttpError::TlsHandshake: return "TLS handshake failed";
        case HttpError::TlsVerification: return "server certificate not trusted";
        case HttpError::TlsPinMismatch: return "server key matches no pinned key";
        case HttpError::TlsTrustStore: return "no trust anchors loaded";
        case HttpError::ProxyUnreachable: return "proxy not reachable";
        case HttpError::ProxyAuthentication: return "proxy authentication required";
        case HttpError::ProxyRefused: return "proxy refused the tunnel";
        case HttpError::ProxyAnswerTooLarge: return "proxy answer too large";
        case HttpError::ProxyProtocol: return "proxy answer malformed";
        case HttpError::Cancelled: return "cancelled";
    }
    return "unknown error";
}

}  // namespace appcheck
