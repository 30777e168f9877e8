package net.appcheck.test;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.URI;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.nio.file.Path;
import java.security.KeyPairGenerator;
import java.security.MessageDigest;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.Collections;
import java.util.List;
import java.util.stream.Stream;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import java.util.concurrent.locks.AbstractQueuedSynchronizer;
import java.util.concurrent.locks.LockSupport;
import java.util.function.UnaryOperator;
import net.appcheck.AnnouncementResult;
import net.appcheck.AppCheckClient;
import net.appcheck.CheckResult;
import net.appcheck.InvalidSettingsException;
import net.appcheck.Outcome;
import net.appcheck.Settings;
import net.appcheck.Step;
import net.appcheck.TransportKind;
import net.appcheck.VersionResult;

/**
 * The Java binding on a real JVM (run with -Xcheck:jni) against the development service over https: verified
 * answers with their values and the trace, every setting refused by name, a service that is down, pins, a cancel from
 * another thread and a close that cancels, a trace that throws, calls from several threads, the asynchronous forms,
 * interrupts, and a client never closed.
 *
 * <p>Arguments: BASE_URL PUBLIC_KEY_FILE APP_KEY VERSION_CODE ANNOUNCEMENT_CODE CA_FILE SERVER_CERT_FILE
 * LATEST_VERSION ANNOUNCEMENT
 */
public final class BindingTest {
    private static final long MAX_WAIT_SECONDS = 10;
    // Far beyond a cancel's latency, far below the 30 s deadline.
    private static final long PROMPTLY_MILLIS = 2000;

    private static int failures;
    private static int checks;
    private static String currentCase = "";

    private static Settings good;
    private static String latest;
    private static String announcement;
    private static String serverCertificatePem;

    private static void check(boolean condition, String what) {
        ++checks;
        if (!condition) {
            ++failures;
            System.out.println("FAIL [" + currentCase + "] " + what);
        }
    }

    private static void checkEqual(Object expected, Object actual, String what) {
        check(expected.equals(actual), what + ": expected <" + expected + ">, got <" + actual + ">");
    }

    interface Case {
        void run() throws Exception;
    }

    private static void run(String name, Case body) {
        currentCase = name;
        final int before = failures;
        try {
            body.run();
        } catch (Throwable unexpected) {
            ++failures;
            System.out.println("FAIL [" + name + "] threw " + unexpected);
            unexpected.printStackTrace(System.out);
        }
        System.out.println((failures == before ? "ok   " : "FAIL ") + name);
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 9) {
            System.out.println("usage: BindingTest BASE_URL PUBLIC_KEY_FILE APP_KEY VERSION_CODE ANNOUNCEMENT_CODE"
                    + " CA_FILE SERVER_CERT_FILE LATEST_VERSION ANNOUNCEMENT");
            System.exit(2);
        }
        good = Settings.builder()
                .baseUrl(args[0])
                .publicKey(read(args[1]))
                .appKey(args[2])
                .versionApiCode(args[3])
                .announcementApiCode(args[4])
                .currentVersion("1000")
                .caCertificates(read(args[5]))
                .build();
        serverCertificatePem = read(args[6]);
        latest = args[7];
        announcement = args[8];

        run("verified answers carry their values", BindingTest::verifiedAnswers);
        run("the trace reaches Java on the calling thread", BindingTest::traceReachesJava);
        run("pins", BindingTest::pins);
        run("a service that is down", BindingTest::serviceDown);
        run("each bad setting is refused by name", BindingTest::badSettings);
        run("a cancel from another thread", BindingTest::cancelFromAnotherThread);
        run("close cancels a running call", BindingTest::closeCancelsARunningCall);
        run("a trace that throws", BindingTest::traceThatThrows);
        run("misuse", BindingTest::misuse);
        run("each outcome reads as the library names it", BindingTest::outcomesAsNamed);
        run("calls from several threads", BindingTest::severalThreads);
        run("calls take turns in order of arrival", BindingTest::turnsInOrderOfArrival);
        run("a call whose deadline passes in line ends as in C and C++", BindingTest::deadlinePassesInLine);
        run("close ends the calls in line and waits for them", BindingTest::closeEndsTheCallsInLine);
        run("the asynchronous forms: a result, a failure, a cancel", BindingTest::asynchronousForms);
        run("an interrupt stops a call as a cancel does", BindingTest::interruptStopsACall);
        run("a client never closed is freed once unreachable", BindingTest::unclosedClientIsFreed);
        run("the kept answer beside a failure on the way", BindingTest::keptAnswerBesideAFailure);
        run("pacing throttles after a failure", BindingTest::pacingAfterAFailure);
        run("within the minimum interval the kept answer is the answer", BindingTest::minimumInterval);

        System.out.println(checks + " checks, " + failures + " failed");
        System.exit(failures == 0 ? 0 : 1);
    }

    private static String read(String path) throws IOException {
        return new String(Files.readAllBytes(Paths.get(path)), StandardCharsets.UTF_8);
    }

    private static int portOf(String url) {
        return URI.create(url).getPort();
    }

    private static void verifiedAnswers() {
        try (AppCheckClient client = AppCheckClient.open(good)) {
            final VersionResult version = client.checkVersion();
            check(version.verified(), "version verified: " + version);
            checkEqual(Outcome.VERIFIED, version.outcome(), "outcome");
            checkEqual(Step.CLOCK_MATCHED, version.step(), "step");
            checkEqual("", version.reason(), "reason");
            checkEqual("", version.transportError(), "transport error");
            checkEqual(200, version.code(), "code");
            checkEqual(latest, version.latestVersion(), "latest version");
            check(Arrays.equals(latest.getBytes(StandardCharsets.UTF_8), version.latestVersionBytes()), "its bytes");
            check(version.tooLow(), "1000 is below " + latest);
            check(Math.abs(version.clockOffsetSeconds()) <= 2, "clock offset " + version.clockOffsetSeconds());

            final AnnouncementResult notice = client.fetchAnnouncement();
            check(notice.verified(), "announcement verified: " + notice);
            checkEqual(announcement, notice.announcement(), "announcement");
            check(Arrays.equals(announcement.getBytes(StandardCharsets.UTF_8), notice.announcementBytes()),
                    "announcement bytes");
            // The byte[] handed out is a copy.
            notice.announcementBytes()[0] = 0;
            checkEqual(announcement, notice.announcement(), "announcement after changing a copy");
        }
    }

    private static void traceReachesJava() {
        final List<String> lines = Collections.synchronizedList(new ArrayList<>());
        final List<Thread> threads = Collections.synchronizedList(new ArrayList<>());
        try (AppCheckClient client = AppCheckClient.open(good)) {
            client.setTrace(line -> {
                lines.add(line);
                threads.add(Thread.currentThread());
            });
            check(client.checkVersion().verified(), "verified with a trace");
            client.setTrace(null);
            final int traced = lines.size();
            check(client.fetchAnnouncement().verified(), "verified without");
            checkEqual(traced, lines.size(), "no line once the trace is unset");
        }
        check(lines.stream().anyMatch(l -> l.startsWith("TLS handshake")), "a handshake line in " + lines);
        check(lines.stream().anyMatch(l -> l.startsWith("status 200")), "a status line in " + lines);
        check(lines.contains("version check: Verified"), "the outcome line in " + lines);
        check(threads.stream().allMatch(t -> t == Thread.currentThread()), "every line on the calling thread");
        check(lines.stream().noneMatch(l -> l.contains(good.appKey())), "never the app key");
    }

    private static String pinOf(String certificatePem) throws Exception {
        final X509Certificate certificate = (X509Certificate) CertificateFactory.getInstance("X.509")
                .generateCertificate(new ByteArrayInputStream(certificatePem.getBytes(StandardCharsets.US_ASCII)));
        final byte[] digest = MessageDigest.getInstance("SHA-256").digest(certificate.getPublicKey().getEncoded());
        return "sha256//" + Base64.getEncoder().encodeToString(digest);
    }

    private static void pins() throws Exception {
        final String other = "sha256//" + Base64.getEncoder().encodeToString(new byte[32]);
        try (AppCheckClient client = AppCheckClient.open(
                good.toBuilder().pinnedKeys(other + ";" + pinOf(serverCertificatePem)).build())) {
            final VersionResult version = client.checkVersion();
            check(version.verified(), "the server's key among the pins: " + version);
        }
        try (AppCheckClient client = AppCheckClient.open(good.toBuilder().pinnedKeys(other).build())) {
            final VersionResult version = client.checkVersion();
            checkEqual(Outcome.REQUEST_FAILED, version.outcome(), "outcome with a wrong pin");
            checkEqual("server key matches no pinned key", version.transportError(), "with a wrong pin");
        }
    }

    private static void serviceDown() throws Exception {
        final int port;
        try (ServerSocket probe = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            port = probe.getLocalPort();
        }
        // Nothing listens there any more: refused at once.
        try (AppCheckClient client =
                AppCheckClient.open(good.toBuilder().baseUrl("https://127.0.0.1:" + port).build())) {
            final VersionResult version = client.checkVersion();
            checkEqual(Outcome.REQUEST_FAILED, version.outcome(), "outcome");
            checkEqual("connection refused", version.transportError(), "transport error");
            check(version.reason().startsWith("connection refused"), "reason " + version.reason());
            checkEqual(Step.NONE, version.step(), "step");
            checkEqual("", version.latestVersion(), "no latest version");
            final AnnouncementResult notice = client.fetchAnnouncement();
            checkEqual("connection refused", notice.transportError(), "the next call fails the same way");
        }
    }

    private static int closedPort() throws IOException {
        try (ServerSocket probe = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            return probe.getLocalPort();
        }
    }

    private interface DirectoryCase {
        void run(Path directory) throws Exception;
    }

    private static void inNewDirectory(DirectoryCase body) throws Exception {
        final Path directory = Files.createTempDirectory("appcheck-kept");
        try {
            body.run(directory.resolve("kept"));
        } finally {
            try (Stream<Path> paths = Files.walk(directory)) {
                paths.sorted(Collections.reverseOrder()).forEach(path -> path.toFile().delete());
            }
        }
    }

    private static void keptAnswerBesideAFailure() throws Exception {
        inNewDirectory(directory -> {
            final Settings keeping = good.toBuilder().keptAnswersDirectory(directory.toString()).build();
            try (AppCheckClient client = AppCheckClient.open(keeping)) {
                final VersionResult version = client.checkVersion();
                check(version.verified() && !version.kept(), "a fresh verified answer: " + version);
                checkEqual("", version.keptProblem(), "kept, without trouble");
                check(client.fetchAnnouncement().verified(), "the announcement verified");
            }
            final Settings down = keeping.toBuilder().baseUrl("https://127.0.0.1:" + closedPort()).build();
            try (AppCheckClient client = AppCheckClient.open(down)) {
                final VersionResult version = client.checkVersion();
                checkEqual(Outcome.REQUEST_FAILED, version.outcome(), "the failure stays the outcome");
                checkEqual("connection refused", version.transportError(), "and its kind");
                check(version.kept(), "the kept answer beside it");
                checkEqual(latest, version.latestVersion(), "the kept latest version");
                check(version.tooLow(), "with its verdict");
                check(version.keptAgeSeconds() >= 0 && version.keptAgeSeconds() < 60,
                        "its age by the service's time: " + version.keptAgeSeconds() + " s");
                final AnnouncementResult notice = client.fetchAnnouncement();
                check(notice.kept(), "the kept announcement");
                checkEqual(announcement, notice.announcement(), "its text");
                // A damaged kept file: no kept answer, and why.
                Files.write(directory.resolve("version.kept"), "damaged".getBytes(StandardCharsets.UTF_8));
                final VersionResult damaged = client.checkVersion();
                check(!damaged.kept(), "no kept answer from a damaged file");
                checkEqual("kept answer refused: version.kept is not in the kept form (damaged)",
                        damaged.keptProblem(), "why");
            }
            // Without the directory the same failure has nothing beside it.
            try (AppCheckClient client = AppCheckClient.open(
                         down.toBuilder().keptAnswersDirectory("").build())) {
                final VersionResult version = client.checkVersion();
                check(!version.kept() && version.latestVersion().isEmpty(), "nothing kept: " + version);
            }
        });
    }

    private static void pacingAfterAFailure() throws Exception {
        inNewDirectory(directory -> {
            final Settings pacing = good.toBuilder()
                    .keptAnswersDirectory(directory.toString())
                    .pacing(true)
                    .backoffBase(1, TimeUnit.HOURS)
                    .backoffCap(1, TimeUnit.HOURS)
                    .build();
            try (AppCheckClient client = AppCheckClient.open(pacing)) {
                check(client.checkVersion().verified(), "verified while the service is up");
            }
            final Settings down = pacing.toBuilder().baseUrl("https://127.0.0.1:" + closedPort()).build();
            final long waitMillis;
            try (AppCheckClient client = AppCheckClient.open(down)) {
                final VersionResult failed = client.checkVersion();
                checkEqual(Outcome.REQUEST_FAILED, failed.outcome(), "the first failure contacts");
                waitMillis = failed.retryAfterMillis();
                // The first failure on the way after a success: a quick second chance, 5 to 15 s.
                check(waitMillis >= 4000 && waitMillis <= 15000,
                        "a wait of the second chance: " + waitMillis + " ms");
            }
            // A new client on the same directory: the pause is kept there.
            try (AppCheckClient client = AppCheckClient.open(down)) {
                final long began = System.nanoTime();
                final VersionResult throttled = client.checkVersion();
                final long tookMillis = (System.nanoTime() - began) / 1_000_000;
                checkEqual(Outcome.THROTTLED, throttled.outcome(), "inside the pause");
                check(throttled.retryAfterMillis() > 0, "with the time left");
                check(throttled.kept(), "and the kept answer");
                checkEqual(latest, throttled.latestVersion(), "its value");
                check(tookMillis < PROMPTLY_MILLIS, "at once, without contact: " + tookMillis + " ms");
                // The aid: not before the pause ends, nor later than two intervals.
                client.setCheckInInterval(10, TimeUnit.MINUTES);
                final long next = client.nextCheckInMillis();
                check(next > 0 && next <= TimeUnit.MINUTES.toMillis(20), "the next check-in: " + next + " ms");
                // A refresh the user asked for goes past the client's own pause.
                client.requestRefresh();
                checkEqual(Outcome.REQUEST_FAILED, client.checkVersion().outcome(), "refreshed: contacts");
            }
        });
    }

    private static void minimumInterval() throws Exception {
        inNewDirectory(directory -> {
            final Settings settings = good.toBuilder()
                    .keptAnswersDirectory(directory.toString())
                    .minInterval(1, TimeUnit.HOURS)
                    .build();
            try (AppCheckClient client = AppCheckClient.open(settings)) {
                final VersionResult first = client.checkVersion();
                check(first.verified() && !first.kept(), "the first call contacts: " + first);
                final List<String> lines = Collections.synchronizedList(new ArrayList<>());
                client.setTrace(lines::add);
                final VersionResult second = client.checkVersion();
                check(second.verified() && second.kept(), "the second is the kept answer: " + second);
                checkEqual(latest, second.latestVersion(), "its value");
                check(lines.stream().noneMatch(l -> l.startsWith("status ")), "no exchange: " + lines);
            }
        });
    }

    private static void badSettings() {
        final Object[][] rows = {
            {"baseUrl", (UnaryOperator<Settings.Builder>) b -> b.baseUrl("ftp://127.0.0.1")},
            {"baseUrl", (UnaryOperator<Settings.Builder>) b -> b.baseUrl(good.baseUrl() + "/")},
            {"appKey", (UnaryOperator<Settings.Builder>) b -> b.appKey("")},
            {"appKey", (UnaryOperator<Settings.Builder>) b -> b.appKey(good.appKey().toUpperCase())},
            {"publicKey", (UnaryOperator<Settings.Builder>) b -> b.publicKey("not a key")},
            {"versionApiCode", (UnaryOperator<Settings.Builder>) b -> b.versionApiCode("../../etc/passwd")},
            {"announcementApiCode", (UnaryOperator<Settings.Builder>) b -> b.announcementApiCode("")},
            {"caCertificates", (UnaryOperator<Settings.Builder>) b -> b.caCertificates("no certificate here")},
            {"pinnedKeys", (UnaryOperator<Settings.Builder>) b -> b.pinnedKeys("sha256//short")},
            {"timeout", (UnaryOperator<Settings.Builder>) b -> b.timeoutMillis(-1)},
            {"keptAnswersDirectory", (UnaryOperator<Settings.Builder>) b -> b.keptAnswersDirectory("/tmp/kept\0/etc")},
            {"keptAnswersDirectory", (UnaryOperator<Settings.Builder>) b -> b.keptAnswersDirectory("/etc/passwd")},
            {"keptAnswerMaxAge", (UnaryOperator<Settings.Builder>) b -> b.keptAnswerMaxAge(0, TimeUnit.SECONDS)},
            {"keptAnswerMaxAge", (UnaryOperator<Settings.Builder>) b -> b.keptAnswerMaxAge(367, TimeUnit.DAYS)},
            // Kept in whole seconds: 1500 ms is refused, never cut to 1 s.
            {"keptAnswerMaxAge",
                (UnaryOperator<Settings.Builder>) b -> b.keptAnswerMaxAge(1500, TimeUnit.MILLISECONDS)},
            {"backoffBase", (UnaryOperator<Settings.Builder>) b -> b.backoffBase(0, TimeUnit.SECONDS)},
            {"backoffCap",
                (UnaryOperator<Settings.Builder>) b -> b.backoffBase(5, TimeUnit.MINUTES).backoffCap(1, TimeUnit.MINUTES)},
            {"minInterval", (UnaryOperator<Settings.Builder>) b -> b.minInterval(5, TimeUnit.MINUTES)},
            {"minInterval",
                (UnaryOperator<Settings.Builder>) b -> b.keptAnswersDirectory("/tmp/kept")
                        .minInterval(61500, TimeUnit.MILLISECONDS)},
            // Kept in milliseconds: 1500 microseconds would be cut to 1 ms.
            {"timeout", (UnaryOperator<Settings.Builder>) b -> b.timeout(1500, TimeUnit.MICROSECONDS)},
        };
        for (Object[] row : rows) {
            final String setting = (String) row[0];
            @SuppressWarnings("unchecked")
            final UnaryOperator<Settings.Builder> change = (UnaryOperator<Settings.Builder>) row[1];
            try {
                AppCheckClient.open(change.apply(good.toBuilder()).build()).close();
                check(false, setting + ": accepted");
            } catch (InvalidSettingsException refused) {
                checkEqual(setting, refused.setting(), "the setting named");
                check(!refused.rule().isEmpty(), setting + ": a rule");
                check(refused.getMessage().startsWith(setting + ": "), "message " + refused.getMessage());
            }
        }
        try {
            AppCheckClient.open(good.toBuilder().keptAnswerMaxAge(1500, TimeUnit.MILLISECONDS).build()).close();
        } catch (InvalidSettingsException refused) {
            check(refused.rule().contains("whole number of seconds") && refused.rule().contains("1500 ms"),
                    "the rule says why: " + refused.rule());
        }
        // Whole seconds in milliseconds, and whole milliseconds in microseconds, are taken as given.
        final Settings exact = good.toBuilder()
                .keptAnswerMaxAge(2000, TimeUnit.MILLISECONDS)
                .timeout(1500000, TimeUnit.MICROSECONDS)
                .build();
        checkEqual(2000L, exact.keptAnswerMaxAgeMillis(), "kept-answer max age");
        checkEqual(1500L, exact.timeoutMillis(), "timeout");
        AppCheckClient.open(exact).close();
        try {
            AppCheckClient.open(null);
            check(false, "null settings accepted");
        } catch (NullPointerException expected) {
            // as documented
        }
    }

    // Runs a call on a client pointed at relay, whose first connection is held (so the TLS handshake never gets
    // an answer), and cancels from another thread once the relay has the client's hello: the call then waits for
    // the server's.
    private static VersionResult cancelledCall(AppCheckClient client, Relay relay, Runnable cancel) throws Exception {
        final AtomicLong cancelledAt = new AtomicLong();
        final Thread canceller = new Thread(() -> {
            try {
                check(relay.awaitHeldHello(TimeUnit.SECONDS.toMillis(MAX_WAIT_SECONDS)), "the handshake began");
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            cancelledAt.set(System.nanoTime());
            cancel.run();
        }, "canceller");
        canceller.start();
        final VersionResult result = client.checkVersion();
        final long returned = System.nanoTime();
        canceller.join(TimeUnit.SECONDS.toMillis(MAX_WAIT_SECONDS));
        final long latencyMillis = TimeUnit.NANOSECONDS.toMillis(returned - cancelledAt.get());
        check(latencyMillis < PROMPTLY_MILLIS, "returned " + latencyMillis + " ms after the cancel");
        System.out.println("     returned " + latencyMillis + " ms after the cancel");
        return result;
    }

    private static void checkCancelled(CheckResult result) {
        checkEqual(Outcome.REQUEST_FAILED, result.outcome(), "outcome");
        checkEqual("cancelled", result.transportError(), "transport error");
        check(result.reason().startsWith("cancelled"), "reason " + result.reason());
    }

    private static void cancelFromAnotherThread() throws Exception {
        try (Relay relay = new Relay(portOf(good.baseUrl()));
                AppCheckClient client = AppCheckClient.open(good.toBuilder()
                        .baseUrl("https://127.0.0.1:" + relay.port())
                        .timeoutMillis(30000)
                        .build())) {
            check(!client.cancel(), "no call runs: cancel() says so, and it is forgotten");
            final AtomicBoolean took = new AtomicBoolean();
            final VersionResult cancelled = cancelledCall(client, relay, () -> took.set(client.cancel()));
            checkCancelled(cancelled);
            check(took.get(), "cancel() says a call was running");
            final VersionResult next = client.checkVersion();
            check(next.verified(), "the next call, through the relay: " + next);
        }
    }

    private static void closeCancelsARunningCall() throws Exception {
        try (Relay relay = new Relay(portOf(good.baseUrl()))) {
            final AppCheckClient client = AppCheckClient.open(
                    good.toBuilder().baseUrl("https://127.0.0.1:" + relay.port()).timeoutMillis(30000).build());
            final VersionResult cancelled = cancelledCall(client, relay, client::close);
            checkCancelled(cancelled);
            try {
                client.checkVersion();
                check(false, "a call after close");
            } catch (IllegalStateException expected) {
                // closed
            }
            client.close(); // again: nothing
            check(!client.cancel(), "closed: nothing to cancel");
        }
    }

    private static void traceThatThrows() {
        final RuntimeException boom = new IllegalStateException("the log is full");
        try (AppCheckClient client = AppCheckClient.open(good)) {
            client.setTrace(line -> {
                throw boom;
            });
            try {
                client.checkVersion();
                check(false, "the trace's exception was lost");
            } catch (IllegalStateException thrown) {
                check(thrown == boom, "the trace's own exception: " + thrown);
            }
            // A trace that calls into its own client is refused, and that refusal reaches the caller.
            final AtomicReference<AppCheckClient> self = new AtomicReference<>(client);
            client.setTrace(line -> self.get().fetchAnnouncement());
            try {
                client.checkVersion();
                check(false, "a call from the trace was allowed");
            } catch (IllegalStateException thrown) {
                check(thrown.getMessage().contains("trace"), "says why: " + thrown.getMessage());
            }
            client.setTrace(null);
            check(client.checkVersion().verified(), "the client goes on");
        }
    }

    private static Settings stalledAt(Relay relay) {
        return good.toBuilder().baseUrl("https://127.0.0.1:" + relay.port()).timeoutMillis(30000).build();
    }

    // A trace that opens the latch once the call has connected (to a peer that may never answer).
    private static CountDownLatch connectedLatch(AppCheckClient client) {
        final CountDownLatch connected = new CountDownLatch(1);
        client.setTrace(line -> {
            if (line.startsWith("connected to")) connected.countDown();
        });
        return connected;
    }

    private static long millisSince(long nanos) {
        return TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - nanos);
    }

    private static void asynchronousForms() throws Exception {
        final ExecutorService executor = Executors.newFixedThreadPool(2);
        try {
            // A result: the blocking call's, made on the executor's thread, where the trace runs too.
            try (AppCheckClient client = AppCheckClient.open(good)) {
                final List<Thread> traced = Collections.synchronizedList(new ArrayList<>());
                client.setTrace(line -> traced.add(Thread.currentThread()));
                final VersionResult version =
                        client.checkVersionAsync(executor).get(MAX_WAIT_SECONDS, TimeUnit.SECONDS);
                check(version.verified(), "verified: " + version);
                checkEqual(latest, version.latestVersion(), "latest version");
                check(version.tooLow(), "too low");
                final AnnouncementResult notice =
                        client.fetchAnnouncementAsync(executor).get(MAX_WAIT_SECONDS, TimeUnit.SECONDS);
                check(notice.verified(), "announcement verified: " + notice);
                checkEqual(announcement, notice.announcement(), "announcement");
                check(!traced.isEmpty() && traced.stream().noneMatch(t -> t == Thread.currentThread()),
                        "traced on the executor's threads");
            }
            // A failure: a result that names it; on a closed client, the future fails as the call throws.
            final AppCheckClient down =
                    AppCheckClient.open(good.toBuilder().baseUrl("https://127.0.0.1:" + closedPort()).build());
            try (AppCheckClient client = down) {
                final VersionResult refused =
                        client.checkVersionAsync(executor).get(MAX_WAIT_SECONDS, TimeUnit.SECONDS);
                checkEqual(Outcome.REQUEST_FAILED, refused.outcome(), "a failed call's outcome");
                checkEqual("connection refused", refused.transportError(), "its kind");
                down.close();
                try {
                    client.fetchAnnouncementAsync(executor).get(MAX_WAIT_SECONDS, TimeUnit.SECONDS);
                    check(false, "a call on a closed client completed");
                } catch (ExecutionException failed) {
                    check(failed.getCause() instanceof IllegalStateException, "fails with " + failed.getCause());
                }
            }
            // A cancel: the call against a stalled peer stops as with cancel(); the client goes on.
            try (Relay relay = new Relay(portOf(good.baseUrl()));
                    AppCheckClient client = AppCheckClient.open(stalledAt(relay))) {
                final CountDownLatch connected = new CountDownLatch(1);
                final CountDownLatch returned = new CountDownLatch(1);
                final AtomicReference<String> outcomeLine = new AtomicReference<>("");
                client.setTrace(line -> {
                    if (line.startsWith("connected to")) connected.countDown();
                    if (line.startsWith("version check: ") && !line.startsWith("version check: GET ")) {
                        outcomeLine.set(line);
                        returned.countDown();
                    }
                });
                final CompletableFuture<VersionResult> pending = client.checkVersionAsync(executor);
                check(connected.await(MAX_WAIT_SECONDS, TimeUnit.SECONDS), "connected to the stalled peer");
                final long cancelledAt = System.nanoTime();
                check(pending.cancel(true), "the future's cancel took");
                check(returned.await(MAX_WAIT_SECONDS, TimeUnit.SECONDS), "the call returned");
                final long latencyMillis = millisSince(cancelledAt);
                check(latencyMillis < PROMPTLY_MILLIS, "returned " + latencyMillis + " ms after the cancel");
                System.out.println("     the future's call returned " + latencyMillis + " ms after its cancel");
                check(outcomeLine.get().startsWith("version check: RequestFailed: cancelled"),
                        "stopped as a cancel stops it: " + outcomeLine.get());
                check(pending.isCancelled(), "the future is cancelled");
                client.setTrace(null);
                check(client.checkVersion().verified(), "the next call, through the relay");
            }
            // A cancel while the call waits for the executor: it never runs.
            final ExecutorService one = Executors.newSingleThreadExecutor();
            try (AppCheckClient client = AppCheckClient.open(good)) {
                final CountDownLatch release = new CountDownLatch(1);
                one.execute(() -> {
                    try {
                        release.await(MAX_WAIT_SECONDS, TimeUnit.SECONDS);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                });
                final List<String> lines = Collections.synchronizedList(new ArrayList<>());
                client.setTrace(lines::add);
                final CompletableFuture<VersionResult> queued = client.checkVersionAsync(one);
                check(queued.cancel(false), "cancelled while queued");
                release.countDown();
                one.submit(() -> {}).get(MAX_WAIT_SECONDS, TimeUnit.SECONDS); // the queue is through
                check(lines.isEmpty(), "the call never ran: " + lines);
            } finally {
                one.shutdownNow();
            }
        } finally {
            executor.shutdownNow();
        }
    }

    private static void interruptStopsACall() throws Exception {
        // A thread interrupted in a call against a stalled peer: the call returns as cancelled, and the thread keeps
        // its interrupt status.
        try (Relay relay = new Relay(portOf(good.baseUrl()));
                AppCheckClient client = AppCheckClient.open(stalledAt(relay))) {
            final CountDownLatch connected = connectedLatch(client);
            final AtomicReference<VersionResult> result = new AtomicReference<>();
            final AtomicBoolean stillInterrupted = new AtomicBoolean();
            final AtomicLong returnedAt = new AtomicLong();
            final Thread caller = new Thread(() -> {
                result.set(client.checkVersion());
                returnedAt.set(System.nanoTime());
                stillInterrupted.set(Thread.currentThread().isInterrupted());
            }, "caller");
            caller.start();
            check(connected.await(MAX_WAIT_SECONDS, TimeUnit.SECONDS), "connected to the stalled peer");
            final long interruptedAt = System.nanoTime();
            caller.interrupt();
            caller.join(TimeUnit.SECONDS.toMillis(MAX_WAIT_SECONDS));
            check(!caller.isAlive(), "the call returned");
            final long latencyMillis = TimeUnit.NANOSECONDS.toMillis(returnedAt.get() - interruptedAt);
            check(latencyMillis < PROMPTLY_MILLIS, "returned " + latencyMillis + " ms after the interrupt");
            System.out.println("     returned " + latencyMillis + " ms after the interrupt");
            checkCancelled(result.get());
            check(stillInterrupted.get(), "the interrupt status is kept");
            client.setTrace(null);
            check(client.checkVersion().verified(), "the next call, through the relay");
        }
        // Future.cancel(true) of a task on an ExecutorService interrupts its thread: the same.
        final ExecutorService executor = Executors.newSingleThreadExecutor();
        try (Relay relay = new Relay(portOf(good.baseUrl()));
                AppCheckClient client = AppCheckClient.open(stalledAt(relay))) {
            final CountDownLatch connected = connectedLatch(client);
            final AtomicReference<VersionResult> result = new AtomicReference<>();
            final CountDownLatch done = new CountDownLatch(1);
            final Future<?> task = executor.submit(() -> {
                result.set(client.checkVersion());
                done.countDown();
            });
            check(connected.await(MAX_WAIT_SECONDS, TimeUnit.SECONDS), "connected to the stalled peer");
            final long cancelledAt = System.nanoTime();
            check(task.cancel(true), "the task's cancel took");
            check(done.await(MAX_WAIT_SECONDS, TimeUnit.SECONDS), "the call returned");
            final long latencyMillis = millisSince(cancelledAt);
            check(latencyMillis < PROMPTLY_MILLIS, "returned " + latencyMillis + " ms after Future.cancel(true)");
            System.out.println("     returned " + latencyMillis + " ms after Future.cancel(true)");
            checkCancelled(result.get());
        } finally {
            executor.shutdownNow();
        }
        // Interrupted before the call, or while it waits for another call on the client: it returns at once as
        // cancelled, without contact, and the thread stays interrupted.
        try (Relay relay = new Relay(portOf(good.baseUrl()));
                AppCheckClient client = AppCheckClient.open(stalledAt(relay))) {
            final List<String> lines = Collections.synchronizedList(new ArrayList<>());
            client.setTrace(lines::add);
            Thread.currentThread().interrupt();
            final VersionResult early = client.checkVersion();
            check(Thread.interrupted(), "still interrupted after the call");
            checkCancelled(early);
            // No other call runs: the words say what happened, not that one did.
            check(early.reason().contains("interrupted before the call began"), "says why: " + early.reason());
            check(lines.isEmpty(), "no contact: " + lines);

            final CountDownLatch connected = connectedLatch(client);
            final Thread first = new Thread(client::checkVersion, "stalled call");
            first.start();
            check(connected.await(MAX_WAIT_SECONDS, TimeUnit.SECONDS), "the first call connected");
            final AtomicReference<AnnouncementResult> second = new AtomicReference<>();
            final AtomicBoolean secondInterrupted = new AtomicBoolean();
            final Thread waiter = new Thread(() -> {
                second.set(client.fetchAnnouncement());
                secondInterrupted.set(Thread.currentThread().isInterrupted());
            }, "waiting call");
            waiter.start();
            awaitInLine(waiter);
            waiter.interrupt();
            waiter.join(TimeUnit.SECONDS.toMillis(MAX_WAIT_SECONDS));
            check(!waiter.isAlive(), "the waiting call returned");
            checkCancelled(second.get());
            check(second.get().reason().contains("while the call waited for its turn"),
                    "says why: " + second.get().reason());
            check(secondInterrupted.get(), "its thread stays interrupted");
            check(client.cancel(), "the stalled call was still running");
            first.join(TimeUnit.SECONDS.toMillis(MAX_WAIT_SECONDS));
            check(!first.isAlive(), "the stalled call returned");
        }
    }

    private static void unclosedClientIsFreed() throws Exception {
        try (Relay relay = new Relay(portOf(good.baseUrl()))) {
            // The relay holds its first connection: spent on a call that gives up at once.
            try (AppCheckClient spend = AppCheckClient.open(stalledAt(relay).toBuilder().timeoutMillis(100).build())) {
                spend.checkVersion();
            }
            leakAClient(relay);
            final long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(MAX_WAIT_SECONDS);
            boolean gone = false;
            while (!gone && System.nanoTime() < deadline) {
                System.gc();
                gone = relay.awaitClientGone(100);
            }
            check(gone, "the connection of a client never closed is closed once the client is unreachable");
        }
    }

    // A client that verifies through the relay, keeps its connection, and is never closed.
    private static void leakAClient(Relay relay) {
        final AppCheckClient client = AppCheckClient.open(stalledAt(relay));
        check(client.checkVersion().verified(), "verified through the relay");
    }

    private static void misuse() {
        final AppCheckClient client = AppCheckClient.open(good);
        client.close();
        client.close();
        try {
            client.fetchAnnouncement();
            check(false, "a call after close");
        } catch (IllegalStateException expected) {
            // closed
        }
        // Settings keep what they were given; unset texts are empty.
        final Settings empty = Settings.builder().appKey(null).build();
        checkEqual("", empty.appKey(), "null reads as empty");
        checkEqual(30000L, empty.timeoutMillis(), "default timeout");
    }

    private static String otherPublicKeyPem() throws Exception {
        final KeyPairGenerator generator = KeyPairGenerator.getInstance("RSA");
        generator.initialize(2048);
        final byte[] encoded = generator.generateKeyPair().getPublic().getEncoded();
        return "-----BEGIN PUBLIC KEY-----\n" + Base64.getMimeEncoder(64, new byte[] {'\n'}).encodeToString(encoded)
                + "\n-----END PUBLIC KEY-----\n";
    }

    // The native library hands over its outcome as a number: each one reads in Java as the outcome the library's
    // trace names, and zero (a result nothing filled) is NOT_CHECKED, never VERIFIED.
    private static void outcomesAsNamed() throws Exception {
        checkEqual(Outcome.NOT_CHECKED, Outcome.values()[0], "the outcome numbered zero");
        final Object[][] rows = {
            {good, Outcome.VERIFIED},
            {good.toBuilder().baseUrl("https://127.0.0.1:" + closedPort()).build(), Outcome.REQUEST_FAILED},
            {good.toBuilder().appKey("ffffffffffffffffffffffffffffffff").build(), Outcome.BUSINESS_FAILURE},
            {good.toBuilder().publicKey(otherPublicKeyPem()).build(), Outcome.MALFORMED},
        };
        for (Object[] row : rows) {
            final List<String> lines = new ArrayList<>();
            try (AppCheckClient client = AppCheckClient.open((Settings) row[0])) {
                client.setTrace(lines::add);
                final VersionResult version = client.checkVersion();
                checkEqual(row[1], version.outcome(), "outcome");
                final String named = "version check: " + version.outcome().text();
                check(lines.stream().anyMatch(l -> l.equals(named) || l.startsWith(named + ": ")),
                        version.outcome() + " named so by the library: " + lines);
                check(version.verified() == (row[1] == Outcome.VERIFIED), "verified() says " + version.verified());
            }
        }
    }

    private static void severalThreads() throws Exception {
        try (AppCheckClient client = AppCheckClient.open(good)) {
            final List<Thread> threads = new ArrayList<>();
            final List<CheckResult> results = Collections.synchronizedList(new ArrayList<>());
            for (int i = 0; i < 4; ++i) {
                final Thread thread = new Thread(() -> {
                    for (int k = 0; k < 3; ++k) {
                        results.add(client.checkVersion());
                        results.add(client.fetchAnnouncement());
                    }
                });
                threads.add(thread);
                thread.start();
            }
            for (Thread thread : threads) thread.join(TimeUnit.SECONDS.toMillis(60));
            checkEqual(24, results.size(), "every call returned");
            check(results.stream().allMatch(CheckResult::verified), "every call verified");
        }
    }

    // Waits (bounded) until thread is parked for its turn on a client: on the client's call lock (a synchronizer),
    // not on the way to it.
    private static void awaitInLine(Thread thread) throws InterruptedException {
        final long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(MAX_WAIT_SECONDS);
        while (!(LockSupport.getBlocker(thread) instanceof AbstractQueuedSynchronizer)
                && System.nanoTime() < deadline) {
            Thread.sleep(1);
        }
        check(LockSupport.getBlocker(thread) instanceof AbstractQueuedSynchronizer, thread.getName() + " waits in line");
    }

    private static final String PAST_DEADLINE = "another call on this client ran past this call's deadline";
    private static final String FREED_WHILE_WAITING =
            "the client was freed (or destroyed) while this call waited for its turn; it contacted no one";

    private static void turnsInOrderOfArrival() throws Exception {
        // A thread that calls again at once must not pass one that has waited: the first call is stalled, a second
        // thread waits for its turn, then the first is cancelled and its thread calls again.
        try (Relay relay = new Relay(portOf(good.baseUrl()));
                AppCheckClient client = AppCheckClient.open(stalledAt(relay))) {
            final List<String> starts = Collections.synchronizedList(new ArrayList<>());
            final CountDownLatch connected = new CountDownLatch(1);
            client.setTrace(line -> {
                if (line.startsWith("connected to")) connected.countDown();
                if (line.startsWith("version check: GET")) starts.add(Thread.currentThread().getName());
            });
            final Thread again = new Thread(() -> {
                client.checkVersion();
                client.checkVersion();
            }, "again");
            again.start();
            check(connected.await(MAX_WAIT_SECONDS, TimeUnit.SECONDS), "the first call connected");
            final Thread waiter = new Thread(client::checkVersion, "waiter");
            waiter.start();
            awaitInLine(waiter);
            check(client.cancel(), "the stalled call was running");
            again.join(TimeUnit.SECONDS.toMillis(MAX_WAIT_SECONDS));
            waiter.join(TimeUnit.SECONDS.toMillis(MAX_WAIT_SECONDS));
            checkEqual(Arrays.asList("again", "waiter", "again"), new ArrayList<>(starts), "the order the calls ran in");
        }
    }

    private static void deadlinePassesInLine() throws Exception {
        // The first call is held in its trace; the second's timeout passes while it waits for its turn.
        final long timeoutMillis = 1500;
        try (AppCheckClient client = AppCheckClient.open(good.toBuilder().timeoutMillis(timeoutMillis).build())) {
            final CountDownLatch entered = new CountDownLatch(1);
            final CountDownLatch release = new CountDownLatch(1);
            client.setTrace(line -> {
                if (!Thread.currentThread().getName().equals("holder") || entered.getCount() == 0) return;
                entered.countDown();
                try {
                    release.await(MAX_WAIT_SECONDS, TimeUnit.SECONDS);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            });
            final Thread holder = new Thread(client::checkVersion, "holder");
            holder.start();
            check(entered.await(MAX_WAIT_SECONDS, TimeUnit.SECONDS), "the first call is held");
            final long start = System.nanoTime();
            final AnnouncementResult waited = client.fetchAnnouncement();
            final long tookMillis = millisSince(start);
            release.countDown();
            holder.join(TimeUnit.SECONDS.toMillis(MAX_WAIT_SECONDS));
            checkEqual(Outcome.CALL_FAILED, waited.outcome(), "outcome");
            checkEqual(PAST_DEADLINE, waited.reason(), "reason, the native library's words");
            checkEqual(TransportKind.NONE, waited.transportKind(), "no transport");
            check(tookMillis >= timeoutMillis - 100 && tookMillis < timeoutMillis + PROMPTLY_MILLIS,
                    "ended at its own deadline: " + tookMillis + " ms");
            client.setTrace(null);
            check(client.checkVersion().verified(), "the client goes on");
        }
    }

    private static void closeEndsTheCallsInLine() throws Exception {
        try (Relay relay = new Relay(portOf(good.baseUrl()))) {
            final AppCheckClient client = AppCheckClient.open(stalledAt(relay));
            final CountDownLatch connected = connectedLatch(client);
            final AtomicReference<VersionResult> running = new AtomicReference<>();
            final AtomicReference<AnnouncementResult> waiting = new AtomicReference<>();
            final Thread first = new Thread(() -> running.set(client.checkVersion()), "stalled call");
            first.start();
            check(connected.await(MAX_WAIT_SECONDS, TimeUnit.SECONDS), "the first call connected");
            final Thread waiter = new Thread(() -> waiting.set(client.fetchAnnouncement()), "waiting call");
            waiter.start();
            awaitInLine(waiter);
            final long start = System.nanoTime();
            client.close();
            final long closeMillis = millisSince(start);
            check(closeMillis < PROMPTLY_MILLIS, "close returned after " + closeMillis + " ms");
            // Both have left the client; each thread stores its result right after.
            first.join(PROMPTLY_MILLIS);
            waiter.join(PROMPTLY_MILLIS);
            check(running.get() != null && waiting.get() != null, "both calls returned");
            checkCancelled(running.get());
            checkEqual(Outcome.CALL_FAILED, waiting.get().outcome(), "the waiting call's outcome");
            checkEqual(FREED_WHILE_WAITING, waiting.get().reason(), "its reason, as in C and C++");
        }
    }
}
