package net.appcheck;

/** Which way a check-in ended. */
public enum Outcome {
    /** No call filled this result; never a success. */
    NOT_CHECKED("NotChecked"),
    /** The answer is genuine, made for this request and fresh. */
    VERIFIED("Verified"),
    /** No answer: the service was not reached, the exchange failed or was cancelled, or what came is not its answer. */
    REQUEST_FAILED("RequestFailed"),
    /** The service answered with a code other than 200 ({@link CheckResult#code()} and message say why). */
    BUSINESS_FAILURE("BusinessFailure"),
    /** The answer was not made for this request (its nonce differs): replayed or altered. */
    TAMPERED("Tampered"),
    /** The service's clock is more than 30 s from this one ({@link CheckResult#clockOffsetSeconds()}). */
    STALE("Stale"),
    /** The answer does not open with the service key, or its fields are not what they must be. */
    MALFORMED("Malformed"),
    /** The call could not run at all, and the service was not contacted: the reason says why. */
    CALL_FAILED("CallFailed"),
    /** With pacing on: the service was not contacted, because it asked for a pause or the backoff runs. */
    THROTTLED("Throttled");

    private final String text;

    Outcome(String text) {
        this.text = text;
    }

    /** The library's own name for it: "Verified", "RequestFailed", ... */
    public String text() {
        return text;
    }

    static Outcome of(int value) {
        final Outcome[] all = values();
        if (value < 0 || value >= all.length) throw new IllegalStateException("unknown outcome " + value);
        return all[value];
    }
}
