package net.appcheck;

import java.nio.charset.StandardCharsets;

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
    }

    static String utf8(byte[] bytes) {
        return new String(bytes, StandardCharsets.UTF_8);
    }

    public Outcome outcome() {
        return outcome;
    }

    public boolean verified() {
        return outcome == Outcome.VERIFIED;
    }

    /** How far the checks got. */
    public Step step() {
        return step;
    }

    /** Why, in English, for every outcome but {@link Outcome#VERIFIED} (then empty). */
    public String reason() {
        return reason;
    }

    /** For a failed exchange, its kind in words ("connection refused", "cancelled", ...); else empty. */
    public String transportError() {
        return transportError;
    }

    public TransportKind transportKind() {
        return transportKind;
    }

    /** The status code of the answer read; 0 when no answer came. */
    public int httpStatus() {
        return httpStatus;
    }

    /** The service's code, once read. */
    public int code() {
        return code;
    }

    /** The service's "msg" ({@link Outcome#BUSINESS_FAILURE}), as sent. */
    public byte[] messageBytes() {
        return message.clone();
    }

    public String message() {
        return utf8(message);
    }

    /** The service's time minus the local time, once read ({@link Outcome#STALE} and verified). */
    public long clockOffsetSeconds() {
        return clockOffsetSeconds;
    }

    @Override
    public String toString() {
        return outcome.text() + (reason.isEmpty() ? "" : ": " + reason);
    }
}
