package net.appcheck;

import java.nio.charset.StandardCharsets;
import org.jetbrains.annotations.NotNull;

/**
 * What every check-in reports. Texts from the service (the message, the latest version, the announcement) are its
 * bytes as sent, NUL and control bytes included: the {@code ...Bytes()} methods give them exactly, the String forms
 * decode them as UTF-8 (malformed sequences become U+FFFD) and escape nothing, so make them safe before showing them
 * on a terminal.
 */
public class CheckResult {
    private final Outcome outcome;
    private final Step step;
    private final String reason;
    private final String transportError;
    private final TransportKind transportKind;
    private final int httpStatus;
    private final int code;
    private final byte[] message;
    private final long clockOffsetSeconds;
    private final boolean kept;
    private final long keptAgeSeconds;
    private final long retryAfterMillis;
    private final String keptProblem;

    CheckResult(NativeResult raw) {
        outcome = Outcome.of(raw.outcome);
        step = Step.of(raw.step);
        reason = utf8(raw.reason);
        transportError = utf8(raw.transportError);
        transportKind = TransportKind.of(raw.transportKind);
        httpStatus = raw.httpStatus;
        code = raw.code;
        message = raw.message;
        clockOffsetSeconds = raw.clockOffsetSeconds;
        kept = raw.kept;
        keptAgeSeconds = raw.keptAgeSeconds;
        retryAfterMillis = raw.retryAfterMillis;
        keptProblem = utf8(raw.keptProblem);
    }

    static String utf8(byte[] bytes) {
        return new String(bytes, StandardCharsets.UTF_8);
    }

    /**
     * Which way the call ended.
     *
     * @return which way the call ended
     */
    public @NotNull Outcome outcome() {
        return outcome;
    }

    /**
     * Whether the outcome is {@link Outcome#VERIFIED}.
     *
     * @return whether the outcome is {@link Outcome#VERIFIED}
     */
    public boolean verified() {
        return outcome == Outcome.VERIFIED;
    }

    /**
     * How far the checks got.
     *
     * @return how far the checks got
     */
    public @NotNull Step step() {
        return step;
    }

    /**
     * Why, in English, for every outcome but {@link Outcome#VERIFIED} (then empty).
     *
     * @return why, in English, for every outcome but {@link Outcome#VERIFIED} (then empty)
     */
    public @NotNull String reason() {
        return reason;
    }

    /**
     * For a failed exchange, its kind in words ("connection refused", "cancelled", ...); else empty.
     *
     * @return for a failed exchange, its kind in words ("connection refused", "cancelled", ...); else empty
     */
    public @NotNull String transportError() {
        return transportError;
    }

    /**
     * For {@link Outcome#REQUEST_FAILED}, the kind of failure; else {@link TransportKind#NONE}.
     *
     * @return for {@link Outcome#REQUEST_FAILED}, the kind of failure; else {@link TransportKind#NONE}
     */
    public @NotNull TransportKind transportKind() {
        return transportKind;
    }

    /**
     * The status code of the answer read; 0 when no answer came.
     *
     * @return the status code of the answer read; 0 when no answer came
     */
    public int httpStatus() {
        return httpStatus;
    }

    /**
     * The service's code, once read.
     *
     * @return the service's code, once read
     */
    public int code() {
        return code;
    }

    /**
     * The service's "msg" ({@link Outcome#BUSINESS_FAILURE}), as sent.
     *
     * @return a copy of the bytes as sent
     */
    public @NotNull byte[] messageBytes() {
        return message.clone();
    }

    /**
     * {@link #messageBytes()} decoded as UTF-8.
     *
     * @return {@link #messageBytes()} decoded as UTF-8
     */
    public @NotNull String message() {
        return utf8(message);
    }

    /**
     * The service's time minus the local time, once read ({@link Outcome#STALE} and verified).
     *
     * @return the service's time minus the local time, once read ({@link Outcome#STALE} and verified)
     */
    public long clockOffsetSeconds() {
        return clockOffsetSeconds;
    }

    /**
     * With a kept answers directory: the values of this result are those of the last verified answer kept for this
     * query, read back and checked again. Beside a failure on the way, whose outcome and reason stay; or verified,
     * within the minimum interval, when the service was not contacted.
     *
     * @return whether the values are those of a kept answer
     */
    public boolean kept() {
        return kept;
    }

    /**
     * {@link #kept()}: the kept answer's age in seconds, by the service's own signed time.
     *
     * @return {@link #kept()}: the kept answer's age in seconds, by the service's own signed time
     */
    public long keptAgeSeconds() {
        return keptAgeSeconds;
    }

    /**
     * {@link Outcome#THROTTLED}, and after a failure with pacing: how long until the service may be contacted again.
     * Without pacing, the pause a 429 or 503 answer asked for. Zero otherwise. In milliseconds.
     *
     * @return the time until the next contact, in milliseconds; zero when none is due
     */
    public long retryAfterMillis() {
        return retryAfterMillis;
    }

    /**
     * With a kept answers directory: why this call could not use it as it should, in English; empty when nothing went
     * wrong. Why no kept answer was offered (the directory is not used, and why; a kept file was damaged, unsafe,
     * another query's, failed the checks or was too old), or why an answer or the pause could not be kept.
     *
     * @return what went wrong with the kept answers directory; empty when nothing did
     */
    public @NotNull String keptProblem() {
        return keptProblem;
    }

    @Override
    public @NotNull String toString() {
        return outcome.text() + (reason.isEmpty() ? "" : ": " + reason);
    }
}
