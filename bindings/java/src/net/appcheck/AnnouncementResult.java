package net.appcheck;

/** The answer to {@link AppCheckClient#fetchAnnouncement()}. */
public final class AnnouncementResult extends CheckResult {
    private final byte[] announcement;

    AnnouncementResult(NativeResult raw) {
        super(raw);
        announcement = raw.value;
    }

    /** Verified: the announcement, as sent; else empty. */
    public byte[] announcementBytes() {
        return announcement.clone();
    }

    public String announcement() {
        return utf8(announcement);
    }
}
