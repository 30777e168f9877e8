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
    void line(@NotNull String line);
}
