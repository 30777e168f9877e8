package net.appcheck;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.concurrent.TimeUnit;
import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/**
 * What a client needs to reach and trust one application service; immutable, made with {@link #builder()}. Nothing
 * is checked here: {@link AppCheckClient#open(Settings)} checks every setting and names the one it refuses. A text
 * left unset (or set to null) is empty. Times are a {@code long} with a {@link TimeUnit}, and kept in milliseconds:
 * one that is not a whole number of them (or, for the kept-answer settings, of seconds) is refused by name, never
 * rounded.
 */
public final class Settings {
    // The order in which texts travel to the native library (appcheck_jni.cpp reads them in this order).
    static final int BASE_URL = 0;
    static final int APP_KEY = 1;
    static final int PUBLIC_KEY = 2;
    static final int VERSION_API_CODE = 3;
    static final int ANNOUNCEMENT_API_CODE = 4;
    static final int CURRENT_VERSION = 5;
    static final int CA_CERTIFICATES = 6;
    static final int PINNED_KEYS = 7;
    static final int PROXY = 8;
    static final int KEPT_ANSWERS_DIRECTORY = 9;
    static final int TEXT_COUNT = 10;
    // And the numbers, all of them milliseconds but pacing.
    static final int TIMEOUT = 0;
    static final int KEPT_ANSWER_MAX_AGE = 1;
    static final int PACING = 2; // 0 or 1
    static final int BACKOFF_BASE = 3;
    static final int BACKOFF_CAP = 4;
    static final int MIN_INTERVAL = 5;
    static final int NUMBER_COUNT = 6;
    // Each number's setting, as InvalidSettingsException names it.
    private static final String[] NUMBER_NAMES = {
        "timeout", "keptAnswerMaxAge", "pacing", "backoffBase", "backoffCap", "minInterval"};

    private final String[] texts;
    private final long[] numbers;
    // Per number: why the value given cannot be kept as it is, or null.
    private final String[] inexact;

    private Settings(Builder builder) {
        this.texts = builder.texts.clone();
        this.numbers = builder.numbers.clone();
        this.inexact = builder.inexact.clone();
    }

    /**
     * A builder with every setting at its default.
     *
     * @return a builder with every setting at its default
     */
    public static @NotNull Builder builder() {
        return new Builder();
    }

    /**
     * A builder that starts from these settings.
     *
     * @return a new builder
     */
    public @NotNull Builder toBuilder() {
        final Builder builder = new Builder();
        System.arraycopy(texts, 0, builder.texts, 0, TEXT_COUNT);
        System.arraycopy(numbers, 0, builder.numbers, 0, NUMBER_COUNT);
        System.arraycopy(inexact, 0, builder.inexact, 0, NUMBER_COUNT);
        return builder;
    }

    /**
     * The base URL, as set.
     *
     * @return the base URL, as set
     */
    public @NotNull String baseUrl() {
        return texts[BASE_URL];
    }

    /**
     * The app key, as set.
     *
     * @return the app key, as set
     */
    public @NotNull String appKey() {
        return texts[APP_KEY];
    }

    /**
     * The service's public key (PEM), as set.
     *
     * @return the service's public key (PEM), as set
     */
    public @NotNull String publicKey() {
        return texts[PUBLIC_KEY];
    }

    /**
     * The version endpoint's code, as set.
     *
     * @return the version endpoint's code, as set
     */
    public @NotNull String versionApiCode() {
        return texts[VERSION_API_CODE];
    }

    /**
     * The announcement endpoint's code, as set.
     *
     * @return the announcement endpoint's code, as set
     */
    public @NotNull String announcementApiCode() {
        return texts[ANNOUNCEMENT_API_CODE];
    }

    /**
     * The application's own version, as set.
     *
     * @return the application's own version, as set
     */
    public @NotNull String currentVersion() {
        return texts[CURRENT_VERSION];
    }

    /**
     * The trusted CA certificates (PEM), as set.
     *
     * @return the trusted CA certificates (PEM), as set
     */
    public @NotNull String caCertificates() {
        return texts[CA_CERTIFICATES];
    }

    /**
     * The pinned keys, as set.
     *
     * @return the pinned keys, as set
     */
    public @NotNull String pinnedKeys() {
        return texts[PINNED_KEYS];
    }

    /**
     * The proxy URL, as set.
     *
     * @return the proxy URL, as set
     */
    public @NotNull String proxy() {
        return texts[PROXY];
    }

    /**
     * The timeout in milliseconds, as set (0: the default, 30 s).
     *
     * @return the timeout in milliseconds, as set (0: the default, 30 s)
     */
    public long timeoutMillis() {
        return numbers[TIMEOUT];
    }

    /**
     * The kept answers directory, as set.
     *
     * @return the kept answers directory, as set
     */
    public @NotNull String keptAnswersDirectory() {
        return texts[KEPT_ANSWERS_DIRECTORY];
    }

    /**
     * The oldest kept answer handed back, in milliseconds.
     *
     * @return the oldest kept answer handed back, in milliseconds
     */
    public long keptAnswerMaxAgeMillis() {
        return numbers[KEPT_ANSWER_MAX_AGE];
    }

    /**
     * Whether the client obeys the service's pace.
     *
     * @return whether the client obeys the service's pace
     */
    public boolean pacing() {
        return numbers[PACING] != 0;
    }

    /**
     * The first backoff window, in milliseconds.
     *
     * @return the first backoff window, in milliseconds
     */
    public long backoffBaseMillis() {
        return numbers[BACKOFF_BASE];
    }

    /**
     * The longest backoff window, in milliseconds.
     *
     * @return the longest backoff window, in milliseconds
     */
    public long backoffCapMillis() {
        return numbers[BACKOFF_CAP];
    }

    /**
     * The minimum interval, in milliseconds.
     *
     * @return the minimum interval, in milliseconds
     */
    public long minIntervalMillis() {
        return numbers[MIN_INTERVAL];
    }

    // The first time that cannot be kept as given, as {setting, rule}; null when there is none.
    String[] inexactTime() {
        for (int i = 0; i < NUMBER_COUNT; ++i) {
            if (inexact[i] != null) return new String[] {NUMBER_NAMES[i], inexact[i]};
        }
        return null;
    }

    // The texts as UTF-8, for the native library.
    byte[][] encodedTexts() {
        final byte[][] encoded = new byte[TEXT_COUNT][];
        for (int i = 0; i < TEXT_COUNT; ++i) encoded[i] = texts[i].getBytes(StandardCharsets.UTF_8);
        return encoded;
    }

    long[] numbers() {
        return numbers.clone();
    }

    /** Sets the settings one by one; each method is named as the setting an {@link InvalidSettingsException} names. */
    public static final class Builder {
        private final String[] texts = new String[TEXT_COUNT];
        private final long[] numbers = new long[NUMBER_COUNT];
        private final String[] inexact = new String[NUMBER_COUNT];

        private Builder() {
            Arrays.fill(texts, "");
            numbers[TIMEOUT] = 30000;
            numbers[KEPT_ANSWER_MAX_AGE] = TimeUnit.HOURS.toMillis(24);
            numbers[BACKOFF_BASE] = TimeUnit.SECONDS.toMillis(225);
            numbers[BACKOFF_CAP] = TimeUnit.SECONDS.toMillis(300);
        }

        private Builder text(int index, @Nullable String value) {
            texts[index] = value != null ? value : "";
            return this;
        }

        // Keeps a time in milliseconds (saturated: too long stays too long), and notes one that milliseconds, or
        // the whole seconds the native library keeps some settings in, would round.
        private Builder time(int index, long amount, @NotNull TimeUnit unit, boolean wholeSeconds) {
            if (unit == null) throw new NullPointerException("unit");
            final long millis = unit.toMillis(amount);
            final boolean saturated = millis == Long.MAX_VALUE || millis == Long.MIN_VALUE;
            numbers[index] = millis;
            inexact[index] = null;
            if (!saturated && unit.convert(millis, TimeUnit.MILLISECONDS) != amount) {
                inexact[index] = "a whole number of milliseconds (" + amount + " " + unit + " is not)";
            } else if (!saturated && wholeSeconds && millis % 1000 != 0) {
                inexact[index] = "a whole number of seconds (" + millis + " ms is not)";
            }
            return this;
        }

        /**
         * "https://host[:port]" (or http://); no path, no trailing slash.
         *
         * @param value the setting; null reads as empty
         * @return this builder
         */
        public @NotNull Builder baseUrl(@Nullable String value) {
            return text(BASE_URL, value);
        }

        /**
         * 32 lowercase hexadecimal characters; signs requests, never sent.
         *
         * @param value the setting; null reads as empty
         * @return this builder
         */
        public @NotNull Builder appKey(@Nullable String value) {
            return text(APP_KEY, value);
        }

        /**
         * The service's RSA public key, PEM.
         *
         * @param value the setting; null reads as empty
         * @return this builder
         */
        public @NotNull Builder publicKey(@Nullable String value) {
            return text(PUBLIC_KEY, value);
        }

        /**
         * 16 uppercase hexadecimal characters.
         *
         * @param value the setting; null reads as empty
         * @return this builder
         */
        public @NotNull Builder versionApiCode(@Nullable String value) {
            return text(VERSION_API_CODE, value);
        }

        /**
         * 16 uppercase hexadecimal characters, not the version code.
         *
         * @param value the setting; null reads as empty
         * @return this builder
         */
        public @NotNull Builder announcementApiCode(@Nullable String value) {
            return text(ANNOUNCEMENT_API_CODE, value);
        }

        /**
         * The application's own version.
         *
         * @param value the setting; null reads as empty
         * @return this builder
         */
        public @NotNull Builder currentVersion(@Nullable String value) {
            return text(CURRENT_VERSION, value);
        }

        /**
         * PEM text of the only trusted CA certificates (any certificate of a chain); empty: the platform's store.
         *
         * @param value the setting; null reads as empty
         * @return this builder
         */
        public @NotNull Builder caCertificates(@Nullable String value) {
            return text(CA_CERTIFICATES, value);
        }

        /**
         * "sha256//&lt;base64&gt;" hashes of the server key's SubjectPublicKeyInfo, separated by ";"; empty: none.
         *
         * @param value the setting; null reads as empty
         * @return this builder
         */
        public @NotNull Builder pinnedKeys(@Nullable String value) {
            return text(PINNED_KEYS, value);
        }

        /**
         * A forward proxy, "http://[user:password@]host:port"; empty: none.
         *
         * @param value the setting; null reads as empty
         * @return this builder
         */
        public @NotNull Builder proxy(@Nullable String value) {
            return text(PROXY, value);
        }

        /**
         * One deadline per exchange; 0 means the default, 30 s; a negative one is refused.
         *
         * @param amount the time, in {@code unit}
         * @param unit the unit of {@code amount}
         * @return this builder
         */
        public @NotNull Builder timeout(long amount, @NotNull TimeUnit unit) {
            return time(TIMEOUT, amount, unit, false);
        }

        /**
         * As {@link #timeout(long, TimeUnit)}, in milliseconds.
         *
         * @param value the setting; null reads as empty
         * @return this builder
         */
        public @NotNull Builder timeoutMillis(long value) {
            return time(TIMEOUT, value, TimeUnit.MILLISECONDS, false);
        }

        /**
         * A directory (made, owner-only, when missing) where the last verified answer of each query is kept. When a
         * later call fails on the way (no route, refused, timeout, TLS, a non-2xx answer, throttled), its result
         * carries that answer, checked again, with {@link CheckResult#kept()} and its age. Empty: nothing kept, no
         * file touched. A directory that is a file or a symbolic link, another user's, writable by others or whose
         * access ACL names another user or group is refused when the client is opened; what went wrong with it in a
         * call is in {@link CheckResult#keptProblem()}.
         *
         * @param value the setting; null reads as empty
         * @return this builder
         */
        public @NotNull Builder keptAnswersDirectory(@Nullable String value) {
            return text(KEPT_ANSWERS_DIRECTORY, value);
        }

        /**
         * The oldest kept answer handed back, by the service's signed time: whole seconds, 1 s to 366 days; 24 hours
         * unless set.
         *
         * @param amount the time, in {@code unit}
         * @param unit the unit of {@code amount}
         * @return this builder
         */
        public @NotNull Builder keptAnswerMaxAge(long amount, @NotNull TimeUnit unit) {
            return time(KEPT_ANSWER_MAX_AGE, amount, unit, true);
        }

        /**
         * Obey the service's pace: its Retry-After on a 429 or 503 with a random spread on top, and a backoff after
         * failures on the way and Stale answers. A call inside the pause returns {@link Outcome#THROTTLED} at once.
         * Off unless set.
         *
         * @param value the setting; null reads as empty
         * @return this builder
         */
        public @NotNull Builder pacing(boolean value) {
            numbers[PACING] = value ? 1 : 0;
            return this;
        }

        /**
         * The backoff window after the first failure, doubled per failure up to the cap (the first wait is within
         * the cap); also the widest spread after a Retry-After. 225 s unless set; with the cap also unset, both
         * follow the check-in interval ({@link AppCheckClient#setCheckInInterval(long, TimeUnit)}).
         *
         * @param amount the time, in {@code unit}
         * @param unit the unit of {@code amount}
         * @return this builder
         */
        public @NotNull Builder backoffBase(long amount, @NotNull TimeUnit unit) {
            return time(BACKOFF_BASE, amount, unit, false);
        }

        /**
         * The longest backoff window, from the base to one day: no wait after failures is longer; 300 s unless set.
         *
         * @param amount the time, in {@code unit}
         * @param unit the unit of {@code amount}
         * @return this builder
         */
        public @NotNull Builder backoffCap(long amount, @NotNull TimeUnit unit) {
            return time(BACKOFF_CAP, amount, unit, false);
        }

        /**
         * Within this interval after the kept answer was made, a call returns it, verified and kept, without
         * contacting the service. Whole seconds; needs a kept answers directory, at most the max age. Zero unless
         * set.
         *
         * @param amount the time, in {@code unit}
         * @param unit the unit of {@code amount}
         * @return this builder
         */
        public @NotNull Builder minInterval(long amount, @NotNull TimeUnit unit) {
            return time(MIN_INTERVAL, amount, unit, true);
        }

        /**
         * Settings holding what was set; nothing is checked before {@link AppCheckClient#open(Settings)}.
         *
         * @return settings holding what was set; nothing is checked before {@link AppCheckClient#open(Settings)}
         */
        public @NotNull Settings build() {
            return new Settings(this);
        }
    }
}
