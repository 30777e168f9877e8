package net.appcheck;

import org.jetbrains.annotations.NotNull;

/**
 * Receives a client's diagnostics: one line per step of each exchange (addresses tried, timings, TLS parameters,
 * status line, framing, failure reason) and the outcome of each check. Never the app key, the signature input or a
 * nonce. Control characters other than line feed and tab are made visible.
 *
 * <p>Called on the thread that runs the call (the executor's, for an asynchronous one), while it runs. It must not call
 * into the same client (except {@link AppCheckClient#cancel()}). An exception it throws stops the call (as a cancel
 * would) and is thrown from the call.
 */
@FunctionalInterface
public interface Trace {
    /**
     * Receives one line of the trace, on the thread of the call.
     *
     * @param line one step of the exchange or a check's outcome, valid UTF-8 with control characters made visible
     */
    void line(@NotNull String line);
}
