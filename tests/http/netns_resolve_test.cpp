// Name resolution and connecting by name, through the real system resolver
// (glibc getaddrinfo, /etc/hosts, DNS over UDP), in a namespace of the test's
// own: tests/netns/run_in_netns.sh gives it loopback only, its own hosts file
// and a name server on 127.0.0.1:53 that this program plays. The program
// re-runs itself through that script; where no namespace can be made, every
// case skips and says why.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/cancel.h"
#include "http/connector.h"
#include "http/http_client.h"
#include "http/resolver.h"
#include "tests/support/canceller.h"
#include "tests/support/fetch.h"
#include "tests/support/loopback.h"
#include "tests/support/name_server.h"

extern char** environ;

namespace appcheck {
namespace {

using test::Listener;
using test::NameServer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kLookupAndExit = "--lookup-silent-name-and-exit";
constexpr const char* kManyAbandonedLookups = "--many-abandoned-lookups";

// What runs this program when it was built for another machine (the
// emulator and its arguments, from the cross build), so that it can start
// itself again; empty for a native build.
std::vector<std::string> emulatorPrefix() {
    std::vector<std::string> words;
    const std::string list = APPCHECK_NETNS_EMULATOR;
    std::size_t start = 0;
    while (start < list.size()) {
        const std::size_t end = list.find('|', start);
        const std::string word = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!word.empty()) words.push_back(word);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return words;
}

// argv for starting this program again with arguments, under its emulator
// where it needs one; the strings stay owned by words.
std::vector<char*> selfCommand(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

class InNamespace : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (ready()) {
            server_ = new NameServer;
            serverStarted_ = server_->start();
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!ready()) {
            const char* reason = std::getenv("APPCHECK_NETNS_REASON");
            GTEST_SKIP() << "no network namespace of our own: "
                         << (reason ? reason : "not run through run_in_netns.sh");
        }
        ASSERT_TRUE(serverStarted_) << "cannot bind the name server to 127.0.0.1:53";
    }

    static bool ready() {
        const char* state = std::getenv("APPCHECK_NETNS");
        return state != nullptr && std::string(state) == "ready";
    }

    static NameServer* server_;
    static bool serverStarted_;
};

NameServer* InNamespace::server_ = nullptr;
bool InNamespace::serverStarted_ = false;

TEST_F(InNamespace, RefusingAddressThenWorkingOne) {
    const Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.ok());
    const std::uint16_t port = test::portOf(listener.address);
    const ResolveResult resolved = resolveHost("dual.test", port, Clock::now() + seconds(10), Environment::real());
    ASSERT_EQ(HttpError::None, resolved.failure.error) << resolved.failure.detail;
    ASSERT_EQ(2u, resolved.addresses.size());
    EXPECT_EQ("[::1]:" + std::to_string(port), describe(resolved.addresses[0]));
    EXPECT_EQ("127.0.0.1:" + std::to_string(port), describe(resolved.addresses[1]));

    // Nothing listens on [::1]:port; the refusal hands over to 127.0.0.1 at once.
    const auto start = Clock::now();
    const ConnectResult connected =
        connectHappyEyeballs(resolved.addresses, start + seconds(10), Environment::real(), seconds(5));
    ASSERT_EQ(HttpError::None, connected.failure.error) << connected.failure.detail;
    EXPECT_EQ(1u, connected.winner);
    EXPECT_LT(Clock::now() - start, seconds(2));
    EXPECT_TRUE(listener.accept().valid());
}

TEST_F(InNamespace, NameOnlyOnIpv6Loopback) {
    // A lookup that asked only for families with a non-loopback address
    // (AI_ADDRCONFIG) would find nothing here.
    const Listener listener("::1");
    ASSERT_TRUE(listener.ok());
    const ResolveResult resolved =
        resolveHost("v6only.test", test::portOf(listener.address), Clock::now() + seconds(10), Environment::real());
    ASSERT_EQ(HttpError::None, resolved.failure.error) << resolved.failure.detail;
    ASSERT_EQ(1u, resolved.addresses.size());
    const ConnectResult connected =
        connectHappyEyeballs(resolved.addresses, Clock::now() + seconds(10), Environment::real());
    ASSERT_EQ(HttpError::None, connected.failure.error) << connected.failure.detail;
    EXPECT_TRUE(listener.accept().valid());
}

TEST_F(InNamespace, UnknownNameIsAResolveError) {
    const int before = server_->queries();
    const auto start = Clock::now();
    const ResolveResult resolved = resolveHost("nowhere.test", 80, start + seconds(10), Environment::real());
    EXPECT_EQ(HttpError::Resolve, resolved.failure.error);
    EXPECT_TRUE(resolved.addresses.empty());
    EXPECT_FALSE(resolved.failure.detail.empty());
    EXPECT_LT(Clock::now() - start, seconds(5));
    // The answer came from the name server, not from a short cut.
    EXPECT_GT(server_->queries(), before);
}

TEST_F(InNamespace, SilentNameServerTimesOutAtTheDeadline) {
    const auto start = Clock::now();
    const ResolveResult resolved = resolveHost("www.silent.test", 80, start + seconds(2), Environment::real());
    const auto took = Clock::now() - start;
    EXPECT_EQ(HttpError::Timeout, resolved.failure.error) << resolved.failure.detail;
    EXPECT_TRUE(resolved.addresses.empty());
    EXPECT_GE(took, milliseconds(1900));
    EXPECT_LT(took, seconds(3));

    // The abandoned lookup is still waiting for the name server; others go on.
    const ResolveResult next = resolveHost("dual.test", 80, Clock::now() + seconds(5), Environment::real());
    EXPECT_EQ(HttpError::None, next.failure.error) << next.failure.detail;
}

// Runs this program again, in child mode, and returns its exit status (or
// fails after ten seconds).
int runChild(const char* mode) {
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return -1;
    std::vector<std::string> words = emulatorPrefix();
    words.push_back(self);
    words.push_back(mode);
    std::vector<char*> argv = selfCommand(words);
    pid_t child = 0;
    if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    const auto start = Clock::now();
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && Clock::now() - start < seconds(10)) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(InNamespace, AbandonedLookupDoesNotHoldUpExit) {
    // A child of this program gives up on a silent name after 200 ms and
    // returns from main while its lookup thread still waits (45 s by
    // resolv.conf): it must end at once all the same.
    const auto start = Clock::now();
    EXPECT_EQ(0, runChild(kLookupAndExit)) << "the child's lookup did not time out, or the child did not exit";
    EXPECT_LT(Clock::now() - start, seconds(3));
}

TEST_F(InNamespace, AbandonedLookupsDoNotPileUp) {
    // In a child of its own: the lookups it abandons stay in flight for the
    // resolver's whole timeout, which no later case here should meet.
    EXPECT_EQ(0, runChild(kManyAbandonedLookups)) << "see the child's report above";
}

TEST_F(InNamespace, NoRouteIsUnreachable) {
    const ResolveResult resolved = resolveHost("unroutable.test", 80, Clock::now() + seconds(10), Environment::real());
    ASSERT_EQ(HttpError::None, resolved.failure.error) << resolved.failure.detail;
    const auto start = Clock::now();
    const ConnectResult connected = connectHappyEyeballs(resolved.addresses, start + seconds(10), Environment::real());
    EXPECT_EQ(HttpError::Unreachable, connected.failure.error) << connected.failure.detail;
    EXPECT_LT(Clock::now() - start, seconds(2));
}

TEST_F(InNamespace, NoRouteAndRefusedIsRefused) {
    // What a server that is down looks like from a host with a missing route:
    // the refusal is the news.
    const test::Refuser refuser("127.0.0.1");
    ASSERT_TRUE(refuser.ok());
    const ResolveResult resolved =
        resolveHost("downhost.test", test::portOf(refuser.address), Clock::now() + seconds(10), Environment::real());
    ASSERT_EQ(HttpError::None, resolved.failure.error) << resolved.failure.detail;
    ASSERT_EQ(2u, resolved.addresses.size());
    const ConnectResult connected =
        connectHappyEyeballs(resolved.addresses, Clock::now() + seconds(10), Environment::real());
    EXPECT_EQ(HttpError::Refused, connected.failure.error) << connected.failure.detail;
    EXPECT_NE(std::string::npos, connected.failure.detail.find("10.255.0.1")) << connected.failure.detail;
}

// A whole exchange by name: resolving through the hosts file or the name
// server, Happy Eyeballs, and the request, as the client makes it.

// Answers one request on listener with "hello", in a thread of its own.
class OneAnswer {
public:
    explicit OneAnswer(const Listener& listener)
        : thread_([&listener] {
              const UniqueFd connection = listener.accept(seconds(10));
              if (!connection.valid()) return;
              std::string head;
              char buffer[1024];
              while (head.find("\r\n\r\n") == std::string::npos && test::readableWithin(connection.get(), seconds(5))) {
                  const ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
                  if (got <= 0) return;
                  head.append(buffer, static_cast<std::size_t>(got));
              }
              test::sendAll(connection.get(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
          }) {}
    ~OneAnswer() { thread_.join(); }
    OneAnswer(const OneAnswer&) = delete;
    OneAnswer& operator=(const OneAnswer&) = delete;

private:
    std::thread thread_;
};

struct TimedFetch {
    TransportFailure failure;
    std::string body;
    Clock::duration elapsed{};
};

TimedFetch fetchUrl(const std::string& url, std::chrono::milliseconds timeout) {
    HttpClient client{Environment::real()};
    client.timeout = timeout;
    const HttpRequest request = test::requestFor(url).value();
    HttpResponse response;
    TimedFetch result;
    const auto start = Clock::now();
    result.failure = client.fetch(request, response, result.body);
    result.elapsed = Clock::now() - start;
    return result;
}

TEST_F(InNamespace, FetchByNameWhoseFirstAddressRefuses) {
    const Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.ok());
    const OneAnswer answer(listener);
    const TimedFetch fetched = fetchUrl("http://dual.test:" + std::to_string(listener.port()) + "/v", seconds(10));
    ASSERT_TRUE(fetched.failure.ok()) << toString(fetched.failure.error) << ": " << fetched.failure.detail;
    EXPECT_EQ("hello", fetched.body);
    EXPECT_LT(fetched.elapsed, seconds(2));
}

TEST_F(InNamespace, FetchByNameWhoseFirstAddressDropsConnectionAttempts) {
    // [::1] swallows the SYN; the next address starts after the attempt delay
    // (250 ms), long before the deadline.
    const test::Dropper dropper("::1");
    if (!dropper.ok()) GTEST_SKIP() << "no IPv6 loopback";
    const Listener listener("127.0.0.1", test::portOf(dropper.address));
    ASSERT_TRUE(listener.ok());
    const OneAnswer answer(listener);
    const TimedFetch fetched = fetchUrl("http://dual.test:" + std::to_string(listener.port()) + "/v", seconds(10));
    ASSERT_TRUE(fetched.failure.ok()) << toString(fetched.failure.error) << ": " << fetched.failure.detail;
    EXPECT_EQ("hello", fetched.body);
    EXPECT_GE(fetched.elapsed, milliseconds(200));
    EXPECT_LT(fetched.elapsed, seconds(2));
}

TEST_F(InNamespace, FetchByNameTheNameServerNeverAnswersFailsAtTheDeadline) {
    const TimedFetch fetched = fetchUrl("https://www.silent.test/v", seconds(2));
    EXPECT_EQ(HttpError::Timeout, fetched.failure.error) << fetched.failure.detail;
    EXPECT_GE(fetched.elapsed, milliseconds(1900));
    EXPECT_LT(fetched.elapsed, seconds(3));
}

TEST_F(InNamespace, FetchByUnknownNameIsAResolveFailure) {
    const TimedFetch fetched = fetchUrl("http://nowhere.test/v", seconds(10));
    EXPECT_EQ(HttpError::Resolve, fetched.failure.error) << fetched.failure.detail;
}

TEST_F(InNamespace, CancelEndsTheWaitForASilentNameServer) {
    // The call waits for a lookup the name server swallows, with 30 s to go;
    // another thread cancels once the query has gone out. The lookup is left
    // to finish on its own, as at a deadline, and the client goes on.
    CancelSignal signal;
    HttpClient client{Environment::real()};
    client.timeout = seconds(30);
    client.cancel = &signal;
    const int before = server_->queries();
    const HttpRequest request = test::requestFor("http://cancel.silent.test/v").value();
    HttpResponse response;
    std::string body;
    TransportFailure failure;
    {
        const CancelSignal::Call call(&signal);
        test::Canceller canceller(
            "", [&] { signal.cancel(); }, [&] { return server_->queries() > before; });
        failure = client.fetch(request, response, body);
        const auto returned = Clock::now();
        EXPECT_TRUE(canceller.reachedStep()) << "no query reached the name server";
        EXPECT_LT(returned - canceller.cancelledAt(), seconds(2));
    }
    EXPECT_EQ(HttpError::Cancelled, failure.error) << failure.detail;
    EXPECT_NE(std::string::npos, failure.detail.find("cancel.silent.test: looking up")) << failure.detail;

    const Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.ok());
    const OneAnswer answer(listener);
    const CancelSignal::Call call(&signal);
    const HttpRequest next = test::requestFor("http://dual.test:" + std::to_string(listener.port()) + "/v").value();
    const TransportFailure nextFailure = client.fetch(next, response, body);
    ASSERT_TRUE(nextFailure.ok()) << toString(nextFailure.error) << ": " << nextFailure.detail;
    EXPECT_EQ("hello", body);
}

// Child mode: a lookup the name server never answers, given up after 200 ms.
int lookupAndExit() {
    const ResolveResult resolved =
        resolveHost("child.silent.test", 80, Clock::now() + milliseconds(200), Environment::real());
    return resolved.failure.error == HttpError::Timeout ? 0 : 1;
}

std::size_t threadCount() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(tasks);
    }
    return count;
}

// Child mode: 50 calls give up on names the name server never answers. Those
// for one name share one lookup; distinct names are looked up only up to a
// small number in flight, and the calls past it fail at once, saying why.
int manyAbandonedLookups() {
    const std::size_t before = threadCount();
    for (int call = 0; call < 50; ++call) {
        const ResolveResult resolved =
            resolveHost("same.silent.test", 80, Clock::now() + milliseconds(20), Environment::real());
        if (resolved.failure.error != HttpError::Timeout) {
            std::fprintf(stderr, "call %d for one name: %s: %s\n", call, toString(resolved.failure.error),
                         resolved.failure.detail.c_str());
            return 1;
        }
    }
    const std::size_t afterOneName = threadCount();
    if (afterOneName > before + 1) {
        std::fprintf(stderr, "50 calls for one name left %zu threads behind\n", afterOneName - before);
        return 1;
    }
    int refusedAtOnce = 0;
    for (int call = 0; call < 50; ++call) {
        const std::string name = "name" + std::to_string(call) + ".silent.test";
        const ResolveResult resolved = resolveHost(name, 80, Clock::now() + milliseconds(20), Environment::real());
        // Refused without waiting: a call that waited ends as a timeout. (Its
        // reason tells the two apart; a clock would not, on a loaded machine.)
        if (resolved.failure.error == HttpError::Resolve &&
            resolved.failure.detail.find("still waiting for the resolver") != std::string::npos) {
            ++refusedAtOnce;
        } else if (resolved.failure.error != HttpError::Timeout) {
            std::fprintf(stderr, "call %d for %s: %s: %s\n", call, name.c_str(), toString(resolved.failure.error),
                         resolved.failure.detail.c_str());
            return 1;
        }
    }
    const std::size_t afterManyNames = threadCount();
    std::printf("threads: %zu before, %zu after one name, %zu after 50 names; %d calls refused at once\n", before,
                afterOneName, afterManyNames, refusedAtOnce);
    if (afterManyNames > before + 10 || refusedAtOnce < 40) return 1;
    return 0;
}

// Re-runs this program through run_in_netns.sh, unless it already runs
// there (or was told it cannot). Listing the cases needs no namespace.
void enterNamespace(int argc, char** argv) {
    if (std::getenv("APPCHECK_NETNS") != nullptr) return;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--gtest_list_tests") return;
    }
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return;
    std::vector<std::string> words = {"/bin/sh", APPCHECK_NETNS_SCRIPT};
    for (const std::string& word : emulatorPrefix()) words.push_back(word);
    words.push_back(self);
    for (int i = 1; i < argc; ++i) words.push_back(argv[i]);
    std::vector<char*> args = selfCommand(words);
    ::execv("/bin/sh", args.data());
    // No shell: the cases skip with the reason.
    ::setenv("APPCHECK_NETNS", "unavailable", 1);
    ::setenv("APPCHECK_NETNS_REASON", "cannot run /bin/sh " APPCHECK_NETNS_SCRIPT, 1);
}

}  // namespace
}  // namespace appcheck

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == appcheck::kLookupAndExit) return appcheck::lookupAndExit();
    if (argc == 2 && std::string(argv[1]) == appcheck::kManyAbandonedLookups) {
        return appcheck::manyAbandonedLookups();
    }
    appcheck::enterNamespace(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
