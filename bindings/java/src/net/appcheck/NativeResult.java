package net.appcheck;

// A result as the native library hands it over, in one constructor call; the public result classes read it.
final class NativeResult {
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
}
