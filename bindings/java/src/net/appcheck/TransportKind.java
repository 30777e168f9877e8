package net.appcheck;

/**
 * Why an exchange brought no usable answer, for {@link Outcome#REQUEST_FAILED}; {@link #NONE} for every other
 * outcome. The library's TransportKind, in its order. A kind this binding does not know (from a newer native
 * library) reads as {@link #OTHER}.
 */
public enum TransportKind {
    /** No failure: the outcome is not {@link Outcome#REQUEST_FAILED}. */
    NONE,
    /** The URL of the request was refused ("URL rejected"). */
    BAD_URL,
    /** The service's host name did not resolve ("host name not resolved"). */
    NAME_NOT_RESOLVED,
    /** The service's host refused the connection ("connection refused"). */
    REFUSED,
    /** No route to the service's network or host ("network or host unreachable"). */
    UNREACHABLE,
    /** The connection failed otherwise ("connection failed"). */
    CONNECT_FAILED,
    /** Sending the request failed ("sending the request failed"). */
    SEND_FAILED,
    /** The call's deadline passed ("deadline passed"). */
    TIMEOUT,
    /** Receiving the response failed ("receiving the response failed"). */
    RECEIVE_FAILED,
    /** The response is not HTTP/1.x as it must be ("malformed response"). */
    MALFORMED,
    /** The response exceeded the client's bounds ("response too large"). */
    TOO_LARGE,
    /** The response ended before its length ("response truncated"). */
    TRUNCATED,
    /** The TLS handshake failed ("TLS handshake failed"). */
    TLS_HANDSHAKE,
    /** The server certificate is not trusted for the host ("server certificate not trusted"). */
    TLS_VERIFICATION,
    /** The server key matches none of the pinned keys ("server key matches no pinned key"). */
    TLS_PIN_MISMATCH,
    /** No trust anchors could be loaded ("no trust anchors loaded"). */
    TLS_TRUST_STORE,
    /** A status other than 2xx with a body that is not the service's answer (a proxy's error page). */
    HTTP_STATUS,
    /** The answer is in a content coding (gzip, ...) that this client does not decode. */
    CONTENT_ENCODING,
    /** The proxy could not be reached ("proxy not reachable"). */
    PROXY_UNREACHABLE,
    /** The proxy asks for credentials, or refused those given ("proxy authentication required"). */
    PROXY_AUTHENTICATION,
    /** The proxy refused the tunnel, or could not reach the service ("proxy refused the tunnel"). */
    PROXY_REFUSED,
    /** The proxy's answer exceeded the client's bounds ("proxy answer too large"). */
    PROXY_ANSWER_TOO_LARGE,
    /** The proxy's answer is not one a tunnel can follow ("proxy answer malformed"). */
    PROXY_PROTOCOL,
    /** The call was stopped by {@link AppCheckClient#cancel()} (or by {@link AppCheckClient#close()}). */
    CANCELLED,
    /** A kind this binding does not know. */
    OTHER;

    static TransportKind of(int value) {
        final TransportKind[] all = values();
        if (value < 0 || value >= all.length - 1) return OTHER;
        return all[value];
    }
}
