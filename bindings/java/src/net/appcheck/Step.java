package net.appcheck;

/** How far the checks of an answer got, in order; each step's check passed when a later one is reached. */
public enum Step {
    /** No answer, or one that did not open or is not one JSON value. */
    NONE,
    /** Opened with the service key to one JSON value. */
    OPENED,
    /** Its code is 200. */
    ACCEPTED,
    /** It carries this request's nonce. */
    NONCE_MATCHED,
    /** Its time is within 30 s of the local clock: every check passed. */
    CLOCK_MATCHED;

    static Step of(int value) {
        final Step[] all = values();
        if (value < 0 || value >= all.length) throw new IllegalStateException("unknown step " + value);
        return all[value];
    }
}
