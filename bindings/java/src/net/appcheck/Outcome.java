package net.appcheck;

import org.jetbrains.annotations.NotNull;

/** Which way a check-in ended. */
public enum Outcome {
    /** The answer is genuine, made for this request and fresh. */
    VERIFIED(0, "Verified"),
    /** No answer: the service was not reached, the exchange failed or was cancelled, or what came is not its answer. */
    REQUEST_FAILED(1, "RequestFailed"),
    /** The service answered with a code other than 200 ({@link CheckResult#code()} and message say why). */
    BUSINESS_FAILURE(2, "BusinessFailure"),
    /** The answer was not made for this request (its nonce differs): replayed or altered. */
    TAMPERED(3, "Tampered"),
    /** The service's clock is more than 30 s from this one ({@link CheckResult#clockOffsetSeconds()}). */
    STALE(4, "Stale"),
    /** The answer does not open with the service key, or its fields are not what they must be. */
    MALFORMED(5, "Malformed"),
    /** With pacing on: the service was not contacted, because it asked for a pause or the backoff runs. */
    THROTTLED(6, "Throttled");

    // The native library's number for it (appcheck::Outcome), whatever the order here.
    final int value;
    private final String text;

    Outcome(int value, String text) {
        this.value = value;
        this.text = text;
    }

    /** The library's own name for it: "Verified", "RequestFailed", ... */
    public @NotNull String text() {
        return text;
    }

    static Outcome of(int value) {
        for (Outcome outcome : values()) {
            if (outcome.value == value) return outcome;
        }
        throw new IllegalStateException("unknown outcome " + value);
    }
}
