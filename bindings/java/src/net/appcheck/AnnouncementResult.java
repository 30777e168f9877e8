package net.appcheck;

import org.jetbrains.annotations.NotNull;

/** The answer to {@link AppCheckClient#fetchAnnouncement()}. */
public final class AnnouncementResult extends CheckResult {
    private final byte[] announcement;

    AnnouncementResult(NativeResult raw) {
        super(raw);
        announcement = raw.value;
    }

    /**
     * Verified: the announcement, as sent; else empty.
     *
     * @return the bytes as sent
     */
    public @NotNull byte[] announcementBytes() {
        return announcement.clone();
    }

    /**
     * The announcement, once verified, as sent.
     *
     * @return the announcement, once verified, as sent
     */
    public @NotNull String announcement() {
        return utf8(announcement);
    }
}
