package net.appcheck;

import java.nio.charset.StandardCharsets;

// A result as the native library hands it over, in one constructor call; the public result classes read it.
final class NativeResult {
    private static final byte[] NONE = new byte[0];

    final int outcome;
    final int step;
    final byte[] reason;
    final byte[] transportError;
    final int transportKind;
    final int httpStatus;
    final int code;
    final byte[] message;
    final long clockOffsetSeconds;
    final byte[] value; // the latest version or the announcement
    final boolean tooLow;
    final boolean kept;
    final long keptAgeSeconds;
    final long retryAfterMillis;
    final byte[] keptProblem;

    NativeResult(int outcome, int step, byte[] reason, byte[] transportError, int transportKind, int httpStatus,
            int code, byte[] message, long clockOffsetSeconds, byte[] value, boolean tooLow, boolean kept,
            long keptAgeSeconds, long retryAfterMillis, byte[] keptProblem) {
        this.outcome = outcome;
        this.step = step;
        this.reason = reason;
        this.transportError = transportError;
        this.transportKind = transportKind;
        this.httpStatus = httpStatus;
        this.code = code;
        this.message = message;
        this.clockOffsetSeconds = clockOffsetSeconds;
        this.value = value;
        this.tooLow = tooLow;
        this.kept = kept;
        this.keptAgeSeconds = keptAgeSeconds;
        this.retryAfterMillis = retryAfterMillis;
        this.keptProblem = keptProblem;
    }

    // A call that did not run and contacted no one, as the native library reports one.
    static NativeResult callFailed(String reason) {
        return new NativeResult(Outcome.CALL_FAILED.value, Step.NONE.ordinal(), reason.getBytes(StandardCharsets.UTF_8),
                NONE, TransportKind.NONE.ordinal(), 0, 0, NONE, 0, NONE, false, false, 0, 0, NONE);
    }

    // A call stopped before it reached the native library: as a cancel there reports it, without contact.
    static NativeResult cancelledBeforeStart(String why) {
        return new NativeResult(Outcome.REQUEST_FAILED.value, Step.NONE.ordinal(),
                ("cancelled: " + why).getBytes(StandardCharsets.UTF_8), "cancelled".getBytes(StandardCharsets.UTF_8),
                TransportKind.CANCELLED.ordinal(), 0, 0, NONE, 0, NONE, false, false, 0, 0, NONE);
    }
}
