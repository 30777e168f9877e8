package net.appcheck;

import org.jetbrains.annotations.NotNull;

/** The answer to {@link AppCheckClient#checkVersion()}. */
public final class VersionResult extends CheckResult {
    private final byte[] latestVersion;
    private final boolean tooLow;

    VersionResult(NativeResult raw) {
        super(raw);
        latestVersion = raw.value;
        tooLow = raw.tooLow;
    }

    /**
     * Verified: the latest published version, as sent; else empty.
     *
     * @return the bytes as sent
     */
    public @NotNull byte[] latestVersionBytes() {
        return latestVersion.clone();
    }

    /**
     * The latest published version, once verified, as sent.
     *
     * @return the latest published version, once verified, as sent
     */
    public @NotNull String latestVersion() {
        return utf8(latestVersion);
    }

    /**
     * Verified: the current version orders before the latest.
     *
     * @return true when the current version orders before the latest
     */
    public boolean tooLow() {
        return tooLow;
    }
}
