package net.appcheck;

import org.jetbrains.annotations.NotNull;

/** Which way a check-in ended. */
public enum Outcome {
    /** No call filled this result; never a success. */
    NOT_CHECKED(0, "NotChecked"),
    /** The answer is genuine, made for this request and fresh. */
    VERIFIED(1, "Verified"),
    /** No answer: the service was not reached, the exchange failed or was cancelled, or what came is not its answer. */
    REQUEST_FAILED(2, "RequestFailed"),
    /** The service answered with a code other than 200 ({@link CheckResult#code()} and message say why). */
    BUSINESS_FAILURE(3, "BusinessFailure"),
    /** The answer was not made for this request (its nonce differs): replayed or altered. */
    TAMPERED(4, "Tampered"),
    /** The service's clock is more than 30 s from this one ({@link CheckResult#clockOffsetSeconds()}). */
    STALE(5, "Stale"),
    /** The answer does not open with the service key, or its fields are not what they must be. */
    MALFORMED(6, "Malformed"),
    /** The call could not run at all, and the service was not contacted: the reason says why. */
    CALL_FAILED(7, "CallFailed"),
    /** With pacing on: the service was not contacted, because it asked for a pause or the backoff runs. */
    THROTTLED(8, "Throttled");

    // The native library's number for it (appcheck::Outcome), whatever the order here.
    final int value;
    private final String text;

    Outcome(int value, String text) {
        this.value = value;
        this.text = text;
    }

    /**
     * The library's own name for it: "Verified", "RequestFailed", ...
     *
     * @return the name
     */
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
