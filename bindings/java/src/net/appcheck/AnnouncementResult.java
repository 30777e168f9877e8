package net.appcheck;

import org.jetbrains.annotations.NotNull;

/** The answer to {@link AppCheckClient#fetchAnnouncement()}. */
public final class AnnouncementResult extends CheckResult {
    private final byte[] announcement;

    AnnouncementResult(NativeResult raw) {
        super(raw);
        announcement = raw.value;
    }

    /** Verified: the announcement, as sent; else empty. */
    public @NotNull byte[] announcementBytes() {
        return announcement.clone();
    }

    public @NotNull String announcement() {
        return utf8(announcement);
    }
}
