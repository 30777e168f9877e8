package net.appcheck;

import java.io.IOException;
import java.lang.ref.PhantomReference;
import java.lang.ref.ReferenceQueue;
import java.nio.channels.spi.AbstractInterruptibleChannel;
import java.nio.charset.StandardCharsets;
import java.util.Collections;
import java.util.HashSet;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Executor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.ReentrantLock;
import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/**
 * Checks in with one application service, through the native appcheck library ({@code libappcheck_jni}). Each call
 * makes one signed, encrypted request and verifies the answer; calls one after another reuse the client's connection
 * where the service allows it. Calls block on the network (up to the timeout): make them off an application's UI
 * thread, or use the asynchronous forms, which run them on an {@link Executor} of the caller's.
 *
 * <p>Calls from several threads are safe: they take turns, first come first served, and each is still bounded by its
 * own timeout, counted from when it was made: a call whose deadline passes while it waits for the calls before it
 * ends with {@link Outcome#CALL_FAILED}, its reason "another call on this client ran past this call's deadline", and
 * contacts no one (as in C and C++). {@link #cancel()} and {@link #close()} may come from any thread.
 * {@link #cancel()} reaches only the call that runs, never one waiting for its turn; a waiting call is reached
 * through its own thread: {@link Thread#interrupt()} of a calling thread stops its call, running or waiting, as a
 * cancel does (a waiting one ends {@link TransportKind#CANCELLED} without contact) and leaves the thread's interrupt
 * status set; a call made on a thread interrupted already does not start, and says so.
 *
 * <p>{@link #close()} cancels the running call, ends the calls waiting for their turn with {@link
 * Outcome#CALL_FAILED} (reason "the client was freed (or destroyed) while this call waited for its turn; it contacted
 * no one") and returns once all of them have left, as the C++ destructor and {@code appcheck_client_free} do. Close a
 * client when done (try-with-resources); one left unreachable is freed in the end by a cleanup thread, but its
 * connection stays open until then.
 *
 * <p>Uses only what Android offers from API level 24 on.
 */
public final class AppCheckClient implements AutoCloseable {
    static {
        System.loadLibrary("appcheck_jni");
    }

    private static final int CHECK_VERSION = 0;
    private static final int FETCH_ANNOUNCEMENT = 1;
    // The native library's timeout when the setting is 0.
    private static final long DEFAULT_TIMEOUT_MILLIS = 30000;
    // The native library's words for a call that waited while the client was freed.
    static final String FREED_WHILE_WAITING =
            "the client was freed (or destroyed) while this call waited for its turn; it contacted no one";

    private final NativeClient handle;
    // Fair: the thread that waited longest has the next turn, and tryLock with a timeout keeps that order.
    private final ReentrantLock callLock = new ReentrantLock(true);
    private final long callTimeoutNanos;
    private final Object stateLock = new Object();
    private Call running; // guarded by stateLock: the call in the native library, or about to enter it
    private boolean closed; // guarded by stateLock
    private int callsInside; // guarded by stateLock: calls made and not yet returned
    private volatile Trace trace;
    private Throwable traceFailure; // the running call's, on its own thread

    private AppCheckClient(long pointer, long timeoutMillis) {
        handle = new NativeClient(this, pointer);
        callTimeoutNanos = TimeUnit.MILLISECONDS.toNanos(timeoutMillis > 0 ? timeoutMillis : DEFAULT_TIMEOUT_MILLIS);
    }

    /**
     * A client for these settings; its connection is made by the first call.
     *
     * @param settings what the client checks in with, and how
     * @return the client, to be closed when done
     * @throws InvalidSettingsException when a setting breaks its rule (it is named)
     * @throws IllegalStateException when the process has no file descriptor left for the client's cancel signal (a
     *     client whose calls could not be cancelled is not made); the message names the system's error
     */
    public static @NotNull AppCheckClient open(@NotNull Settings settings) {
        Objects.requireNonNull(settings, "settings");
        final String[] inexact = settings.inexactTime();
        if (inexact != null) throw new InvalidSettingsException(inexact[0], inexact[1]);
        final long pointer = nativeOpen(settings.encodedTexts(), settings.numbers());
        try {
            return new AppCheckClient(pointer, settings.timeoutMillis());
        } catch (RuntimeException | Error failure) {
            nativeFree(pointer);
            throw failure;
        }
    }

    /**
     * Asks for the latest published version and compares the current one.
     *
     * @return the result
     */
    public @NotNull VersionResult checkVersion() {
        return new VersionResult(call(CHECK_VERSION, new Call()));
    }

    /**
     * Fetches the current announcement.
     *
     * @return the result
     */
    public @NotNull AnnouncementResult fetchAnnouncement() {
        return new AnnouncementResult(call(FETCH_ANNOUNCEMENT, new Call()));
    }

    /**
     * {@link #checkVersion()} on the executor: the future completes with the same result, on the executor's thread
     * (where the trace runs too), or exceptionally with what the call threw ({@link IllegalStateException} on a
     * closed client). {@link CompletableFuture#cancel(boolean) cancel} stops the call wherever it is, as {@link
     * #cancel()} does, or keeps it from starting; the future is then cancelled.
     *
     * @throws java.util.concurrent.RejectedExecutionException as the executor throws it
     *
     * @param executor runs the call
     * @return the pending result
     */
    public @NotNull CompletableFuture<VersionResult> checkVersionAsync(@NotNull Executor executor) {
        return submit(executor, new PendingCall<VersionResult>(CHECK_VERSION) {
            @Override
            VersionResult resultOf(NativeResult raw) {
                return new VersionResult(raw);
            }
        });
    }

    /**
     * {@link #fetchAnnouncement()} on the executor, as {@link #checkVersionAsync(Executor)}.
     *
     * @param executor runs the call
     * @return the pending result
     */
    public @NotNull CompletableFuture<AnnouncementResult> fetchAnnouncementAsync(@NotNull Executor executor) {
        return submit(executor, new PendingCall<AnnouncementResult>(FETCH_ANNOUNCEMENT) {
            @Override
            AnnouncementResult resultOf(NativeResult raw) {
                return new AnnouncementResult(raw);
            }
        });
    }

    /**
     * Stops the call running on this client, whatever step it is in: it returns within milliseconds with {@link
     * Outcome#REQUEST_FAILED} and {@link TransportKind#CANCELLED}. Only the call in progress is stopped: a cancel
     * while none runs does nothing, and the next call runs normally. Calls waiting for their turn are not stopped (a
     * cancel meant for one stops the call that runs): interrupt the waiting call's thread, or cancel its future.
     *
     * @return true when a call was running and is now told to stop; false when none was (not yet begun, or over)
     */
    public boolean cancel() {
        final Call call;
        synchronized (stateLock) {
            if (closed || running == null) return false;
            call = running;
        }
        return cancel(call);
    }

    /**
     * The interval at which the app checks in (about; 0 or less: it says nothing, and 5 minutes is assumed; from 10
     * s to one day count). With pacing and the backoff settings left at their defaults, the backoff windows follow
     * it: the first three quarters of the interval, the widest the interval, and a client that had its answers waits
     * one interval after a failure, to its usual next check-in. It also sets the step of {@link
     * #nextCheckInMillis()} and the least time between two refreshes. Any thread, any time; the next call takes it.
     *
     * @param amount the interval, in {@code unit}
     * @param unit the unit of {@code amount}
     * @throws IllegalStateException on a closed client
     * @since 2.1
     */
    public void setCheckInInterval(long amount, @NotNull TimeUnit unit) {
        Objects.requireNonNull(unit, "unit");
        final long seconds = TimeUnit.SECONDS.convert(amount < 0 ? 0 : amount, unit);
        if (!handle.enter()) throw new IllegalStateException("the client is closed");
        try {
            nativeSetCheckInInterval(handle.pointer, seconds);
        } finally {
            handle.leave();
        }
    }

    /**
     * The next call is one the app's user asked for (a pull to refresh): with pacing it goes past the client's own
     * backoff and minimum interval, never past a pause the service asked for, and at most once per check-in
     * interval, so that a fleet whose users keep pressing refresh in an outage asks at half its steady rate. Any thread, any time; only the next call takes it.
     *
     * @throws IllegalStateException on a closed client
     * @since 2.1
     */
    public void requestRefresh() {
        if (!handle.enter()) throw new IllegalStateException("the client is closed");
        try {
            nativeRequestRefresh(handle.pointer);
        } finally {
            handle.leave();
        }
    }

    /**
     * The scheduling aid for an app that checks in on a timer: milliseconds from now until its next check-in is due,
     * 0 for now. One check-in interval after the service's time of the older of the last verified answers (this
     * client's, or the kept ones), never before the pace allows; the first check-in after the client is opened comes
     * a random part of one more interval later, so that apps started together do not keep checking in together.
     * Waits for a call running on this client; 0 from inside the trace.
     *
     * @return milliseconds until the next check-in is due, 0 for now
     * @throws IllegalStateException on a closed client
     * @since 2.1
     */
    public long nextCheckInMillis() {
        if (!handle.enter()) throw new IllegalStateException("the client is closed");
        try {
            return nativeNextCheckIn(handle.pointer);
        } finally {
            handle.leave();
        }
    }

    /**
     * Diagnostics of each later call, on the thread that runs it; null (the default) for none.
     *
     * @param trace receives the lines; null for none
     */
    public void setTrace(@Nullable Trace trace) {
        this.trace = trace;
    }

    /**
     * Closes the connection and frees the native client. A call running on another thread is cancelled first, calls
     * waiting for their turn end with {@link Outcome#CALL_FAILED} (the reason says the client was freed while the
     * call waited), and close waits for all of them to return. Later calls throw {@link IllegalStateException};
     * closing again does nothing.
     *
     * @throws IllegalStateException when called from the trace of a call on this client (it would wait for itself)
     */
    @Override
    public void close() {
        if (callLock.isHeldByCurrentThread()) {
            throw new IllegalStateException("close() from the trace of a call on the same client");
        }
        boolean interrupted = false;
        synchronized (stateLock) {
            if (closed) return;
            closed = true; // no call begins from here on
            if (running != null) cancel(running);
            while (callsInside > 0) {
                try {
                    stateLock.wait();
                } catch (InterruptedException e) {
                    interrupted = true;
                }
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
        handle.release();
    }

    // One call, from when it is asked for until it returns: what cancel(), an interrupt and Future.cancel aim at.
    private static final class Call {
        volatile Thread thread; // set when it starts
        boolean cancelled; // guarded by stateLock: a cancel came before it started; it will not
        boolean interruptedAtStart; // on its own thread only
    }

    // Stops call: in the native library at once, or it never starts. A call marked running here may not have
    // reached the native library yet, which forgets a cancel that comes first: try until it takes, or the call is
    // over. True when the running call was told to stop.
    private boolean cancel(Call call) {
        boolean interrupted = false;
        try {
            synchronized (stateLock) {
                call.cancelled = true;
                while (running == call) {
                    if (nativeCancel(handle.pointer)) return true;
                    try {
                        stateLock.wait(1);
                    } catch (InterruptedException e) {
                        interrupted = true;
                    }
                }
                return false;
            }
        } finally {
            if (interrupted) Thread.currentThread().interrupt();
        }
    }

    // Thread.interrupt() reaches a thread that waits in a native call through the hook interruptible channels use:
    // while the call runs, its thread is "blocked on" this channel, and an interrupt closes the channel, on the
    // interrupting thread, which cancels the call. Made anew for each call, since a channel closes once.
    private final class Interruptor extends AbstractInterruptibleChannel {
        private final Call call;

        Interruptor(Call call) {
            this.call = call;
        }

        void enter() {
            begin();
        }

        void exit() {
            try {
                end(true);
            } catch (IOException interruptedOrClosed) {
                // ClosedByInterruptException: the call has seen it, and the thread keeps its interrupt status.
            }
        }

        @Override
        protected void implCloseChannel() {
            if (Thread.currentThread() == call.thread) {
                // begin() on a thread interrupted already: nothing to wait for, the call will not start.
                call.interruptedAtStart = true;
                return;
            }
            cancel(call);
        }
    }

    private abstract class PendingCall<R extends CheckResult> extends CompletableFuture<R> implements Runnable {
        private final Call call = new Call();
        private final int which;

        PendingCall(int which) {
            this.which = which;
        }

        abstract R resultOf(NativeResult raw);

        @Override
        public void run() {
            if (isDone()) return; // cancelled while queued
            try {
                complete(resultOf(call(which, call)));
            } catch (Throwable failure) {
                completeExceptionally(failure);
            }
        }

        // The flag does not matter: a call stopped halfway returns a result nobody can receive any more, so it is
        // stopped either way, as CompletableFuture ignores the flag too.
        @Override
        public boolean cancel(boolean mayInterruptIfRunning) {
            final boolean cancelled = super.cancel(mayInterruptIfRunning);
            if (cancelled) AppCheckClient.this.cancel(call);
            return cancelled;
        }
    }

    private <R extends CheckResult> CompletableFuture<R> submit(Executor executor, PendingCall<R> pending) {
        Objects.requireNonNull(executor, "executor").execute(pending);
        return pending;
    }

    private NativeResult call(int which, Call call) {
        final long madeAt = System.nanoTime();
        if (callLock.isHeldByCurrentThread()) {
            throw new IllegalStateException("a call from the trace of a call on the same client");
        }
        synchronized (stateLock) {
            if (closed) throw new IllegalStateException("the client is closed");
            ++callsInside;
        }
        try {
            return callInside(which, call, madeAt);
        } finally {
            synchronized (stateLock) {
                --callsInside;
                stateLock.notifyAll();
            }
        }
    }

    private NativeResult callInside(int which, Call call, long madeAt) {
        // Its interrupt status is the caller's, left as it is.
        if (Thread.currentThread().isInterrupted()) {
            return NativeResult.cancelledBeforeStart("the thread was interrupted before the call began");
        }
        final boolean turn;
        try {
            turn = callLock.tryLock(callTimeoutNanos, TimeUnit.NANOSECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return NativeResult.cancelledBeforeStart(
                    "the thread was interrupted while the call waited for its turn behind another call");
        }
        if (!turn) return pastDeadline(which, madeAt);
        try {
            synchronized (stateLock) {
                if (closed) return NativeResult.callFailed(FREED_WHILE_WAITING);
                if (call.cancelled) return NativeResult.cancelledBeforeStart("cancelled before the call began");
                call.thread = Thread.currentThread();
                running = call;
            }
            final Interruptor interruptor = new Interruptor(call);
            try {
                interruptor.enter();
                if (call.interruptedAtStart) {
                    return NativeResult.cancelledBeforeStart("the thread was interrupted before the call began");
                }
                return callNative(which, madeAt);
            } finally {
                // Before exit(): an interrupt that is cancelling this call holds what exit() takes, until the call
                // is no longer running.
                synchronized (stateLock) {
                    running = null;
                    stateLock.notifyAll();
                }
                interruptor.exit();
            }
        } finally {
            callLock.unlock();
        }
    }

    // A call whose deadline passed while it waited: the native library ends it with its own words, at once.
    private NativeResult pastDeadline(int which, long madeAt) {
        if (!handle.enter()) return NativeResult.callFailed(FREED_WHILE_WAITING);
        try {
            final long waited = Math.max(System.nanoTime() - madeAt, callTimeoutNanos);
            return nativeCall(handle.pointer, which, null, null, waited);
        } finally {
            handle.leave();
        }
    }

    private NativeResult callNative(int which, long madeAt) {
        if (!handle.enter()) throw new IllegalStateException("the client is closed");
        try {
            traceFailure = null;
            final Trace current = trace;
            final NativeResult result = nativeCall(handle.pointer, which, current, current != null ? this : null,
                    System.nanoTime() - madeAt);
            final Throwable failure = traceFailure;
            traceFailure = null;
            if (failure instanceof RuntimeException) throw (RuntimeException) failure;
            if (failure instanceof Error) throw (Error) failure;
            if (failure != null) throw new RuntimeException("the trace failed", failure);
            return result;
        } finally {
            handle.leave();
        }
    }

    // Called by the native library on the calling thread, once per trace line. False stops the call.
    private boolean traceLine(Trace receiver, byte[] line) {
        try {
            receiver.line(new String(line, StandardCharsets.UTF_8));
            return true;
        } catch (Throwable failure) {
            traceFailure = failure;
            return false;
        }
    }

    // The native client, freed once: by close(), or, for a client never closed, by the cleanup thread once the
    // AppCheckClient is unreachable; and never while a native call on it runs, which holds this handle, so the JIT's
    // view of when the AppCheckClient is last used does not matter. Reachable from LIVE until freed, as a
    // PhantomReference must be to be enqueued.
    private static final class NativeClient extends PhantomReference<AppCheckClient> {
        private static final ReferenceQueue<AppCheckClient> UNREACHABLE = new ReferenceQueue<AppCheckClient>();
        private static final Set<NativeClient> LIVE = Collections.synchronizedSet(new HashSet<NativeClient>());
        private static boolean cleanupStarted; // guarded by LIVE

        final long pointer;
        private int calls; // guarded by this: native calls in progress
        private boolean released; // guarded by this: no call may begin; freed when none runs

        NativeClient(AppCheckClient owner, long pointer) {
            super(owner, UNREACHABLE);
            this.pointer = pointer;
            synchronized (LIVE) {
                LIVE.add(this);
                if (!cleanupStarted) {
                    final Thread cleanup = new Thread(new Runnable() {
                        @Override
                        public void run() {
                            cleanUnreachable();
                        }
                    }, "appcheck-cleanup");
                    cleanup.setDaemon(true);
                    cleanup.start();
                    cleanupStarted = true;
                }
            }
        }

        private static void cleanUnreachable() {
            while (true) {
                try {
                    ((NativeClient) UNREACHABLE.remove()).release();
                } catch (InterruptedException e) {
                    // Only this class uses the thread: go on.
                }
            }
        }

        synchronized boolean enter() {
            if (released) return false;
            ++calls;
            return true;
        }

        synchronized void leave() {
            if (--calls == 0 && released) nativeFree(pointer);
        }

        synchronized void release() {
            if (released) return;
            released = true;
            LIVE.remove(this);
            clear();
            if (calls == 0) nativeFree(pointer);
        }
    }

    private static native long nativeOpen(byte[][] texts, long[] numbers);

    private static native NativeResult nativeCall(long pointer, int which, Trace trace, AppCheckClient owner,
            long waitedNanos);

    private static native boolean nativeCancel(long pointer);

    private static native void nativeFree(long pointer);

    private static native void nativeSetCheckInInterval(long pointer, long seconds);

    private static native void nativeRequestRefresh(long pointer);

    private static native long nativeNextCheckIn(long pointer);
}
