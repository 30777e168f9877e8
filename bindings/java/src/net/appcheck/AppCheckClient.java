package net.appcheck;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.nio.charset.StandardCharsets;
import java.util.Objects;
import java.util.concurrent.locks.ReentrantLock;

/**
 * Checks in with one application service, through the native appcheck library ({@code libappcheck_jni}). Each call
 * makes one signed, encrypted request and verifies the answer; calls one after another reuse the client's connection
 * where the service allows it. Calls block on the network (up to the timeout): make them off an application's UI
 * thread.
 *
 * <p>Calls from several threads are safe: they run one at a time. {@link #cancel()} and {@link #close()} may come
 * from any thread. Close a client when done (try-with-resources); one left unreachable is closed by a {@link
 * Cleaner} in the end, but its connection stays open until then.
 */
public final class AppCheckClient implements AutoCloseable {
    private static final Cleaner CLEANER = Cleaner.create();

    static {
        System.loadLibrary("appcheck_jni");
    }

    // The native client; freed once, by close() or by the cleaner. Holds no reference to the AppCheckClient.
    private static final class Native implements Runnable {
        private final long pointer;

        Native(long pointer) {
            this.pointer = pointer;
        }

        @Override
        public void run() {
            nativeFree(pointer);
        }
    }

    private static final int CHECK_VERSION = 0;
    private static final int FETCH_ANNOUNCEMENT = 1;

    private final Native handle;
    private final Cleaner.Cleanable cleanable;
    private final ReentrantLock callLock = new ReentrantLock();
    private final Object stateLock = new Object();
    private boolean running; // guarded by stateLock
    private boolean closed; // guarded by stateLock
    private long calls; // guarded by stateLock: counts the calls begun, to tell one from the next
    private volatile Trace trace;
    private Throwable traceFailure; // the running call's, on its own thread

    private AppCheckClient(long pointer) {
        handle = new Native(pointer);
        cleanable = CLEANER.register(this, handle);
    }

    /**
     * A client for these settings; its connection is made by the first call.
     *
     * @throws InvalidSettingsException when a setting breaks its rule (it is named)
     */
    public static AppCheckClient open(Settings settings) {
        Objects.requireNonNull(settings, "settings");
        final long pointer = nativeOpen(settings.encodedTexts(), settings.numbers());
        try {
            return new AppCheckClient(pointer);
        } catch (RuntimeException | Error failure) {
            nativeFree(pointer);
            throw failure;
        }
    }

    /** Asks for the latest published version and compares the current one. */
    public VersionResult checkVersion() {
        return new VersionResult(call(CHECK_VERSION));
    }

    /** Fetches the current announcement. */
    public AnnouncementResult fetchAnnouncement() {
        return new AnnouncementResult(call(FETCH_ANNOUNCEMENT));
    }

    /**
     * Stops the call running on this client, whatever step it is in: it returns within milliseconds with {@link
     * Outcome#REQUEST_FAILED} and {@link TransportKind#CANCELLED}. Only the call in progress is stopped: a cancel
     * while none runs does nothing, and the next call runs normally.
     */
    public void cancel() {
        synchronized (stateLock) {
            if (!closed) cancelRunningCall();
        }
    }

    // With stateLock held. The native library forgets a cancel that comes while no call runs there, and a call
    // marked running here may not have reached it yet: try until it takes, or that call is over.
    private void cancelRunningCall() {
        final long call = calls;
        boolean interrupted = false;
        while (running && calls == call && !nativeCancel(handle.pointer)) {
            try {
                stateLock.wait(1);
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
    }

    /** Diagnostics of each later call; null (the default) for none. */
    public void setTrace(Trace trace) {
        this.trace = trace;
    }

    /**
     * Closes the connection and frees the native client. A call running on another thread is cancelled first, and
     * close waits for it to return. Later calls throw {@link IllegalStateException}; closing again does nothing.
     */
    @Override
    public void close() {
        if (callLock.isHeldByCurrentThread()) {
            throw new IllegalStateException("close() from the trace of a call on the same client");
        }
        synchronized (stateLock) {
            if (closed) return;
            closed = true; // no call begins from here on
            cancelRunningCall();
            boolean interrupted = false;
            while (running) {
                try {
                    stateLock.wait();
                } catch (InterruptedException e) {
                    interrupted = true;
                }
            }
            if (interrupted) Thread.currentThread().interrupt();
        }
        cleanable.clean();
    }

    private NativeResult call(int which) {
        if (callLock.isHeldByCurrentThread()) {
            throw new IllegalStateException("a call from the trace of a call on the same client");
        }
        callLock.lock();
        try {
            synchronized (stateLock) {
                if (closed) throw new IllegalStateException("the client is closed");
                running = true;
                ++calls;
            }
            try {
                traceFailure = null;
                final Trace current = trace;
                final NativeResult result = nativeCall(handle.pointer, which, current, current != null ? this : null);
                final Throwable failure = traceFailure;
                traceFailure = null;
                if (failure instanceof RuntimeException) throw (RuntimeException) failure;
                if (failure instanceof Error) throw (Error) failure;
                if (failure != null) throw new RuntimeException("the trace failed", failure);
                return result;
            } finally {
                synchronized (stateLock) {
                    running = false;
                    stateLock.notifyAll();
                }
                // The native client must outlive the native call, whatever the JIT makes of this.
                Reference.reachabilityFence(this);
            }
        } finally {
            callLock.unlock();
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

    private static native long nativeOpen(byte[][] texts, long[] numbers);

    private static native NativeResult nativeCall(long pointer, int which, Trace trace, AppCheckClient owner);

    private static native boolean nativeCancel(long pointer);

    private static native void nativeFree(long pointer);
}
