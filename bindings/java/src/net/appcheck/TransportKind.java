package net.appcheck;

/**
 * Why an exchange brought no usable answer, for {@link Outcome#REQUEST_FAILED}; {@link #NONE} for every other
 * outcome. The library's TransportKind, in its order. A kind this binding does not know (from a newer native
 * library) reads as {@link #OTHER}.
 */
public enum TransportKind {
    NONE,
    BAD_URL,
    NAME_NOT_RESOLVED,
    REFUSED,
    UNREACHABLE,
    CONNECT_FAILED,
    SEND_FAILED,
    TIMEOUT,
    RECEIVE_FAILED,
    MALFORMED,
    TOO_LARGE,
    TRUNCATED,
    TLS_HANDSHAKE,
    TLS_VERIFICATION,
    TLS_PIN_MISMATCH,
    TLS_TRUST_STORE,
    /** A status other than 2xx with a body that is not the service's answer (a proxy's error page). */
    HTTP_STATUS,
    /** The answer is in a content coding (gzip, ...) that this client does not decode. */
    CONTENT_ENCODING,
    PROXY_UNREACHABLE,
    PROXY_AUTHENTICATION,
    PROXY_REFUSED,
    PROXY_ANSWER_TOO_LARGE,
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
