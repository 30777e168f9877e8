package net.appcheck;

import java.nio.charset.StandardCharsets;
import java.time.Duration;

/**
 * What a client needs to reach and trust one application service; immutable, made with {@link #builder()}. Nothing
 * is checked here: {@link AppCheckClient#open(Settings)} checks every setting and names the one it refuses. A text
 * left unset (or set to null) is empty.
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
    // And the numbers.
    static final int TIMEOUT_MILLIS = 0;
    static final int KEPT_ANSWER_MAX_AGE_SECONDS = 1;
    static final int PACING = 2; // 0 or 1
    static final int BACKOFF_BASE_MILLIS = 3;
    static final int BACKOFF_CAP_MILLIS = 4;
    static final int MIN_INTERVAL_SECONDS = 5;
    static final int NUMBER_COUNT = 6;

    private final String[] texts;
    private final long[] numbers;

    private Settings(Builder builder) {
        this.texts = builder.texts.clone();
        this.numbers = builder.numbers.clone();
    }

    public static Builder builder() {
        return new Builder();
    }

    /** A builder that starts from these settings. */
    public Builder toBuilder() {
        final Builder builder = new Builder();
        System.arraycopy(texts, 0, builder.texts, 0, TEXT_COUNT);
        System.arraycopy(numbers, 0, builder.numbers, 0, NUMBER_COUNT);
        return builder;
    }

    public String baseUrl() {
        return texts[BASE_URL];
    }

    public String appKey() {
        return texts[APP_KEY];
    }

    public String publicKey() {
        return texts[PUBLIC_KEY];
    }

    public String versionApiCode() {
        return texts[VERSION_API_CODE];
    }

    public String announcementApiCode() {
        return texts[ANNOUNCEMENT_API_CODE];
    }

    public String currentVersion() {
        return texts[CURRENT_VERSION];
    }

    public String caCertificates() {
        return texts[CA_CERTIFICATES];
    }

    public String pinnedKeys() {
        return texts[PINNED_KEYS];
    }

    public String proxy() {
        return texts[PROXY];
    }

    public long timeoutMillis() {
        return numbers[TIMEOUT_MILLIS];
    }

    public String keptAnswersDirectory() {
        return texts[KEPT_ANSWERS_DIRECTORY];
    }

    public Duration keptAnswerMaxAge() {
        return Duration.ofSeconds(numbers[KEPT_ANSWER_MAX_AGE_SECONDS]);
    }

    public boolean pacing() {
        return numbers[PACING] != 0;
    }

    public Duration backoffBase() {
        return Duration.ofMillis(numbers[BACKOFF_BASE_MILLIS]);
    }

    public Duration backoffCap() {
        return Duration.ofMillis(numbers[BACKOFF_CAP_MILLIS]);
    }

    public Duration minInterval() {
        return Duration.ofSeconds(numbers[MIN_INTERVAL_SECONDS]);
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

        private Builder() {
            java.util.Arrays.fill(texts, "");
            numbers[TIMEOUT_MILLIS] = 30000;
            numbers[KEPT_ANSWER_MAX_AGE_SECONDS] = 24 * 60 * 60;
            numbers[BACKOFF_BASE_MILLIS] = 60 * 1000;
            numbers[BACKOFF_CAP_MILLIS] = 10 * 60 * 1000;
        }

        // Milliseconds, saturated: a Duration too long for a long is still too long.
        private static long millisOf(Duration value) {
            try {
                return value.toMillis();
            } catch (ArithmeticException tooLong) {
                return value.isNegative() ? Long.MIN_VALUE : Long.MAX_VALUE;
            }
        }

        private Builder text(int index, String value) {
            texts[index] = value != null ? value : "";
            return this;
        }

        /** "https://host[:port]" (or http://); no path, no trailing slash. */
        public Builder baseUrl(String value) {
            return text(BASE_URL, value);
        }

        /** 32 lowercase hexadecimal characters; signs requests, never sent. */
        public Builder appKey(String value) {
            return text(APP_KEY, value);
        }

        /** The service's RSA public key, PEM. */
        public Builder publicKey(String value) {
            return text(PUBLIC_KEY, value);
        }

        /** 16 uppercase hexadecimal characters. */
        public Builder versionApiCode(String value) {
            return text(VERSION_API_CODE, value);
        }

        /** 16 uppercase hexadecimal characters, not the version code. */
        public Builder announcementApiCode(String value) {
            return text(ANNOUNCEMENT_API_CODE, value);
        }

        /** The application's own version. */
        public Builder currentVersion(String value) {
            return text(CURRENT_VERSION, value);
        }

        /** PEM text of the only trusted CA certificates (any certificate of a chain); empty: the platform's store. */
        public Builder caCertificates(String value) {
            return text(CA_CERTIFICATES, value);
        }

        /** "sha256//&lt;base64&gt;" hashes of the server key's SubjectPublicKeyInfo, separated by ";"; empty: none. */
        public Builder pinnedKeys(String value) {
            return text(PINNED_KEYS, value);
        }

        /** A forward proxy, "http://[user:password@]host:port"; empty: none. */
        public Builder proxy(String value) {
            return text(PROXY, value);
        }

        /** One deadline per exchange; 0 means the default, 30 s; a negative one is refused. */
        public Builder timeout(Duration value) {
            return timeoutMillis(millisOf(value));
        }

        public Builder timeoutMillis(long value) {
            numbers[TIMEOUT_MILLIS] = value;
            return this;
        }

        /**
         * A directory (made, owner-only, when missing) where the last verified answer of each query is kept. When a
         * later call fails on the way (no route, refused, timeout, TLS, a non-2xx answer, throttled), its result
         * carries that answer, checked again, with {@link CheckResult#kept()} and its age. Empty: nothing kept, no
         * file touched. A directory that is a file or a symbolic link, another user's, writable by others or whose
         * access ACL names another user or group is refused when the client is opened; what went wrong with it in a
         * call is in {@link CheckResult#keptProblem()}.
         */
        public Builder keptAnswersDirectory(String value) {
            return text(KEPT_ANSWERS_DIRECTORY, value);
        }

        /** The oldest kept answer handed back, by the service's signed time: 1 s to 366 days; 24 hours unless set. */
        public Builder keptAnswerMaxAge(Duration value) {
            numbers[KEPT_ANSWER_MAX_AGE_SECONDS] = value.getSeconds();
            return this;
        }

        /**
         * Obey the service's pace: its Retry-After on a 429 or 503, and a backoff with random jitter after failures
         * on the way. A call inside the pause returns {@link Outcome#THROTTLED} at once. Off unless set.
         */
        public Builder pacing(boolean value) {
            numbers[PACING] = value ? 1 : 0;
            return this;
        }

        /** The backoff window after the first failure, doubled per failure up to the cap; 60 s unless set. */
        public Builder backoffBase(Duration value) {
            numbers[BACKOFF_BASE_MILLIS] = millisOf(value);
            return this;
        }

        /** The longest backoff window, from the base to one day; 10 minutes unless set. */
        public Builder backoffCap(Duration value) {
            numbers[BACKOFF_CAP_MILLIS] = millisOf(value);
            return this;
        }

        /**
         * Within this interval after the kept answer was made, a call returns it, verified and kept, without
         * contacting the service. Needs a kept answers directory, at most the max age. Zero unless set.
         */
        public Builder minInterval(Duration value) {
            numbers[MIN_INTERVAL_SECONDS] = value.getSeconds();
            return this;
        }

        public Settings build() {
            return new Settings(this);
        }
    }
}
