// A Client with kept answers and pacing: which failures hand back the kept
// answer and which never do, Retry-After in both forms from a scripted peer,
// the pause kept across clients, backoff, the minimum interval, and nothing
// of it with the default settings. The pauses run on a simulated clock that
// moves only when a test moves it, with random numbers from a fixed seed:
// no test waits for a pause to pass, and each draws the same jitter every run.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "appcheck/client.h"
#include "http/unique_fd.h"
#include "service/client_environment.h"
#include "service/memory/kept_store.h"
#include "service/memory/pacing.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/service_fixture.h"
#include "tests/support/simulated_environment.h"
#include "tests/support/temp_dir.h"

namespace appcheck {
namespace {

using namespace test;
using std::chrono::milliseconds;
using std::chrono::seconds;

void answerWith(LoopbackService& service, const Answer& answer) {
    const Settings settings = service.settings();
    service.setHandler([settings, answer](const ReceivedRequest& request) {
        const bool version = request.apiCode == settings.versionApiCode;
        return answer(request, version ? LoopbackService::kVersionMsg : LoopbackService::kAnnouncementMsg);
    });
}

Answer withStatus(int status, std::string body) {
    return [status, body](const ReceivedRequest&, const std::string&) { return CannedAnswer{status, body}; };
}

// Both queries verified once, so that each has a kept answer.
void keepBoth(const Settings& settings, Environment& environment) {
    auto client = makeClient(settings, environment);
    ASSERT_TRUE(client.checkVersion().verified());
    ASSERT_TRUE(client.fetchAnnouncement().verified());
}

// Where the simulated clocks start: a whole second, so that an HTTP date
// (whole seconds) lies a whole number of seconds away.
constexpr std::int64_t kSimulatedStart = std::int64_t{1'700'000'000} * 1000;
// A seed whose draws give every wait below a wait of its own: none is 0.
constexpr std::uint64_t kSeed = 1;

// Honest answers on the simulated clock: a service whose clock agrees with
// the client's, however far the test has moved it.
void answerOnClock(LoopbackService& service, Environment& clock) {
    answerWith(service, edited([&clock](Json::Value& a) { a["time"] = Json::Int64(clock.wallSeconds()); }));
}

// The trace of a client, line by line.
class TraceLines {
public:
    template <typename AnyClient>
    explicit TraceLines(AnyClient& client) {
        client.setTrace([this](std::string_view line) { lines_.emplace_back(line); });
    }
    bool has(const std::string& line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }
    // The first line that starts with start; empty when none does.
    std::string startingWith(const std::string& start) const {
        for (const std::string& line : lines_) {
            if (line.rfind(start, 0) == 0) return line;
        }
        return std::string();
    }
    std::string all() const {
        std::string text;
        for (const std::string& line : lines_) text += line + "\n";
        return text;
    }

private:
    std::vector<std::string> lines_;
};

bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A client with a kept answers directory on a simulated clock, against a
// loopback service that answers on that clock; both queries kept.
class KeptClient : public ::testing::Test {
public:
    KeptClient() {
        answerOnClock(service, clock);
        settings = service.settings();
        settings.keptAnswersDirectory = kept.path();
    }
    void SetUp() override { keepBoth(settings, clock); }

    ClientOnEnvironment client(const Settings& with) { return makeClient(with, clock); }
    // The same settings, pointed at a port where nothing listens.
    Settings down(const Refuser& refusing) const {
        Settings refused = settings;
        refused.baseUrl = "http://127.0.0.1:" + std::to_string(refusing.port());
        return refused;
    }

    mutable SimulatedEnvironment clock{kSeed};
    LoopbackService service;
    const TempDir kept;
    Settings settings;
};

TEST_F(KeptClient, EveryFailureButTheServicesVerdictHandsBackTheKeptAnswer) {
    const Refuser refusing("127.0.0.1");
    const Dropper dropping("127.0.0.1");
    ASSERT_TRUE(refusing.ok() && dropping.ok());
    const std::string plainPort = std::to_string(service.port());
    const struct {
        const char* why;
        std::string baseUrl;  // empty: the loopback service, answering with answer
        Answer answer;
        bool kept;
    } rows[] = {
        {"connection refused", "http://127.0.0.1:" + std::to_string(refusing.port()), nullptr, true},
        {"timed out", "http://127.0.0.1:" + std::to_string(portOf(dropping.address)), nullptr, true},
        {"TLS failed (the service speaks plain HTTP)", "https://127.0.0.1:" + plainPort, nullptr, true},
        {"503 with a page that does not open", "", withStatus(503, "<html>busy</html>"), true},
        {"502 with no body", "", withStatus(502, ""), true},
        {"business failure", "", edited([](Json::Value& a) {
             a["code"] = 403;
             a["msg"] = "签名校验失败";
         }),
         false},
        // An answer that came and failed its checks is the service's (or its
        // front end's) fault: the last verified answer is the best there is.
        {"tampered", "", edited([](Json::Value& a) { a["safe_code"] = "abcdefghijklmnopqrstuvwxyzabcdef"; }), true},
        {"stale", "", edited([this](Json::Value& a) { a["time"] = Json::Int64(clock.wallSeconds() - 120); }), false},
        {"200 with a body that does not open (a maintenance page)", "", withStatus(200, "not sealed"), true},
        {"a genuine failure answer under a 503", "",
         [](const ReceivedRequest& request, const std::string&) {
             return CannedAnswer{503, testKey().seal(jsonText(LoopbackService::answerTo(request, 500, "维护中")))};
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Settings now = settings;
        if (!row.baseUrl.empty()) now.baseUrl = row.baseUrl;
        now.timeout = milliseconds(500);
        if (row.answer) answerWith(service, row.answer);
        auto app = client(now);
        const VersionResult version = app.checkVersion();
        const AnnouncementResult announcement = app.fetchAnnouncement();
        EXPECT_FALSE(version.verified());
        EXPECT_FALSE(version.reason.empty()) << "the failure's own reason stays";
        EXPECT_EQ(version.kept, row.kept) << toString(version.outcome) << ": " << version.reason;
        EXPECT_EQ(announcement.kept, row.kept) << toString(announcement.outcome) << ": " << announcement.reason;
        if (row.kept) {
            EXPECT_EQ(version.latestVersion, LoopbackService::kVersionMsg);
            EXPECT_TRUE(version.tooLow);
            EXPECT_EQ(announcement.text, LoopbackService::kAnnouncementMsg);
            EXPECT_EQ(version.keptAgeSeconds, 0) << "kept on this clock, which stands still";
        } else {
            EXPECT_EQ(version.latestVersion, "");
            EXPECT_EQ(announcement.text, "");
        }
    }
}

TEST_F(KeptClient, AVerifiedAnswerReplacesTheKeptOne) {
    answerWith(service, edited([](Json::Value& a) { a["msg"] = "2000"; }));
    ASSERT_TRUE(client(settings).checkVersion().verified());

    const Refuser refusing("127.0.0.1");
    const VersionResult version = client(down(refusing)).checkVersion();
    EXPECT_TRUE(version.kept);
    EXPECT_EQ(version.latestVersion, "2000");
}

TEST_F(KeptClient, TooOldByTheServicesTimeIsNotHandedBack) {
    // Kept now, within the clock window, but 25 s old by its own time.
    answerWith(service, edited([this](Json::Value& a) { a["time"] = Json::Int64(clock.wallSeconds() - 25); }));
    keepBoth(settings, clock);
    const Refuser refusing("127.0.0.1");
    Settings refused = down(refusing);
    refused.keptAnswerMaxAge = seconds(20);
    EXPECT_FALSE(client(refused).checkVersion().kept);
    refused.keptAnswerMaxAge = seconds(60);
    const VersionResult version = client(refused).checkVersion();
    EXPECT_TRUE(version.kept);
    EXPECT_EQ(version.keptAgeSeconds, 25);
}

TEST(KeptAnswers, AnUnusableDirectoryCostsTheKeptAnswerNeverTheCall) {
    LoopbackService service;
    Settings settings = service.settings();
    settings.keptAnswersDirectory = "/proc/appcheck-cannot-be-made";
    settings.pacing = true;
    Client client(settings);
    EXPECT_TRUE(client.checkVersion().verified());
    EXPECT_TRUE(client.fetchAnnouncement().verified());
}

// --- trouble with the directory, said -----------------------------------------

// What a trouble costs, and where the result and trace say so.
enum class Costs {
    Directory,  // the directory is not used: "kept answers directory not used: ..."
    KeptFile,   // the kept answer is not used: "kept answer refused: ..."
    Saving,     // a verified answer is not kept: "the answer could not be kept: ..."
};

struct Trouble {
    const char* name;
    // Makes the trouble in directory, which keeps both answers; a reason to
    // skip when it cannot be made here.
    std::function<std::string(const std::string& directory)> make;
    Costs costs;
    std::string why;  // the start of the reason
};

// gtest names a row by its name, not its bytes.
void PrintTo(const Trouble& trouble, std::ostream* out) { *out << trouble.name; }

std::string troubleText(const Trouble& trouble) {
    switch (trouble.costs) {
        case Costs::Directory: return "kept answers directory not used: " + trouble.why;
        case Costs::KeptFile: return "kept answer refused: " + trouble.why;
        case Costs::Saving: return "the answer could not be kept: " + trouble.why;
    }
    return std::string();
}

const Trouble kTroubles[] = {
    {"AnotherUsersDirectory",
     [](const std::string& directory) -> std::string {
         if (::geteuid() != 0) return "giving the directory to another user takes root";
         const passwd* nobody = ::getpwnam("nobody");
         if (nobody == nullptr) return "no user nobody";
         return ::chown(directory.c_str(), nobody->pw_uid, nobody->pw_gid) == 0 ? "" : "chown failed";
     },
     Costs::Directory, "the directory belongs to another user"},
    {"WritableByEveryone",
     [](const std::string& directory) -> std::string {
         return ::chmod(directory.c_str(), 0777) == 0 ? "" : "chmod failed";
     },
     Costs::Directory, "the directory is writable by other users"},
    {"AnAclForAnotherUser",
     [](const std::string& directory) -> std::string {
         const std::string command = "setfacl -m u:nobody:rwx '" + directory + "' 2>/dev/null";
         return std::system(command.c_str()) == 0 ? "" : "setfacl (Debian package acl) missing, or no ACLs here";
     },
     Costs::Directory, "the directory's access ACL grants other users or groups access"},
    {"AFileInItsPlace",
     [](const std::string& directory) -> std::string {
         if (::rename(directory.c_str(), (directory + ".moved").c_str()) != 0) return "rename failed";
         std::ofstream(directory) << "not a directory";
         return "";
     },
     Costs::Directory, "not a directory (or a symbolic link)"},
    {"ADamagedKeptFile",
     [](const std::string& directory) -> std::string {
         std::ofstream(directory + "/version.kept", std::ios::trunc) << "appcheck kept answer 1\nquery version\n";
         return "";
     },
     Costs::KeptFile, "version.kept is not in the kept form (damaged)"},
    {"ATamperedKeptAnswer",
     [](const std::string& directory) -> std::string {
         // One character of the sealed body changed: still the kept form.
         std::string text = readFile(directory + "/version.kept");
         const std::size_t body = text.find("body ");
         if (body == std::string::npos) return "no body line";
         char& c = text[body + 40];
         c = c == 'A' ? 'B' : 'A';
         std::ofstream(directory + "/version.kept", std::ios::trunc) << text;
         return "";
     },
     Costs::KeptFile, "the kept answer does not pass the checks: "},
    {"ASaveThatFails",
     [](const std::string& directory) -> std::string {
         // A directory, not empty, where the file goes: no rename replaces it.
         ::unlink((directory + "/version.kept").c_str());
         if (::mkdir((directory + "/version.kept").c_str(), 0700) != 0) return "mkdir failed";
         std::ofstream(directory + "/version.kept/inside") << "x";
         return "";
     },
     Costs::Saving, "cannot replace version.kept: "},
};

class KeptStoreTrouble : public ::testing::TestWithParam<Trouble> {};

// Each trouble, come after the client was made, in the call's trace and its
// result; and, when it is the directory's, named when a client is made.
TEST_P(KeptStoreTrouble, IsSaidInTheTraceAndTheResult) {
    const Trouble& trouble = GetParam();
    LoopbackService service;
    const TempDir temp;
    Settings settings = service.settings();
    settings.keptAnswersDirectory = temp / "kept";
    keepBoth(settings, Environment::real());
    const Refuser refusing("127.0.0.1");
    ASSERT_TRUE(refusing.ok());
    Settings down = settings;
    down.baseUrl = "http://127.0.0.1:" + std::to_string(refusing.port());
    // A saving trouble shows on a verified answer; the others where a kept
    // answer would be offered: beside a failure on the way.
    const bool verifies = trouble.costs == Costs::Saving;
    Client client(verifies ? settings : down);
    const TraceLines trace(client);
    const std::string skip = trouble.make(settings.keptAnswersDirectory);
    if (!skip.empty()) GTEST_SKIP() << skip;

    const VersionResult version = client.checkVersion();
    EXPECT_EQ(version.verified(), verifies) << toString(version.outcome) << ": " << version.reason;
    EXPECT_FALSE(version.kept);
    EXPECT_PRED2(startsWith, version.keptProblem, troubleText(trouble));
    EXPECT_TRUE(trace.has("version check: " + version.keptProblem)) << trace.all();

    if (trouble.costs == Costs::Directory) {
        try {
            const Client refused(down);
            ADD_FAILURE() << "a client was made on the directory";
        } catch (const InvalidSettings& refused) {
            EXPECT_EQ(refused.setting(), "keptAnswersDirectory");
            EXPECT_EQ(refused.rule(), "\"" + settings.keptAnswersDirectory + "\" cannot be used: " + trouble.why);
        }
    } else {
        EXPECT_NO_THROW(Client{down});
    }
}

INSTANTIATE_TEST_SUITE_P(Each, KeptStoreTrouble, ::testing::ValuesIn(kTroubles),
                         [](const ::testing::TestParamInfo<Trouble>& info) { return std::string(info.param.name); });

TEST(KeptAnswers, AFileAsTheDirectoryIsRefusedWhenTheClientIsMadeAMissingOneIsMadeLater) {
    LoopbackService service;
    Settings settings = service.settings();
    settings.keptAnswersDirectory = "/etc/passwd";
    try {
        const Client refused(settings);
        ADD_FAILURE() << "a client was made on /etc/passwd";
    } catch (const InvalidSettings& refused) {
        EXPECT_EQ(refused.setting(), "keptAnswersDirectory");
        EXPECT_EQ(refused.rule(), "\"/etc/passwd\" cannot be used: not a directory (or a symbolic link)");
    }

    // One that cannot be made yet costs the kept answers until it can.
    const TempDir temp;
    settings.keptAnswersDirectory = temp / "later/kept";
    Client client(settings);
    const TraceLines trace(client);
    const VersionResult first = client.checkVersion();
    EXPECT_TRUE(first.verified());
    EXPECT_EQ(first.keptProblem,
              "kept answers directory not used: cannot make the directory: No such file or directory");
    EXPECT_TRUE(trace.has("version check: " + first.keptProblem)) << trace.all();
    ASSERT_EQ(::mkdir((temp / "later").c_str(), 0700), 0);
    const VersionResult second = client.checkVersion();
    EXPECT_TRUE(second.verified());
    EXPECT_EQ(second.keptProblem, "");
    EXPECT_EQ(::access((temp / "later/kept/version.kept").c_str(), F_OK), 0);
}

// --- the service's pace -------------------------------------------------------

std::string httpDate(std::time_t when) {
    char text[64];
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// The same with pacing.
class PacedClient : public KeptClient {
public:
    PacedClient() { settings.pacing = true; }

    // The pause the directory keeps, from now; 0 when none.
    milliseconds pauseLeft() const {
        const std::optional<pacing::State> state = KeptStore::parsePace(readFile(kept.path() + "/pace"));
        if (!state) return milliseconds(0);
        return milliseconds(std::max<pacing::Millis>(state->notBefore - clock.wallMillis(), 0));
    }
    void keepPace(const pacing::State& state) const { kept.write("pace", KeptStore::formatPace(state)); }

    // The service answers every call on the clock, but holds the first
    // request until released (or 20 s): a call caught on the way.
    void holdFirstAnswer() {
        auto released = release_.get_future().share();
        auto arrived = arrived_;
        auto once = std::make_shared<std::atomic<bool>>(true);
        SimulatedEnvironment& simulated = clock;
        service.setHandler([arrived, once, released, &simulated](const ReceivedRequest& request) {
            if (once->exchange(false)) {
                arrived->set_value();
                released.wait_for(seconds(20));
            }
            Json::Value answer = LoopbackService::answerTo(request, 200, LoopbackService::kVersionMsg);
            answer["time"] = Json::Int64(simulated.wallSeconds());
            return CannedAnswer{200, testKey().seal(jsonText(answer))};
        });
    }
    bool firstArrived() { return arrived_->get_future().wait_for(seconds(20)) == std::future_status::ready; }
    void releaseFirst() { release_.set_value(); }

private:
    std::shared_ptr<std::promise<void>> arrived_ = std::make_shared<std::promise<void>>();
    std::promise<void> release_;
};

TEST(Pacing, RetryAfterInBothFormsPausesEveryClientOfTheDirectory) {
    const std::int64_t startSeconds = kSimulatedStart / 1000;
    const struct {
        const char* why;
        int status;
        std::string retryAfter;
        milliseconds least, most;  // the pause reported by the next call
    } rows[] = {
        {"429, seconds", 429, "120", seconds(120), seconds(120) + milliseconds(1)},
        {"503, an HTTP date", 503, httpDate(static_cast<std::time_t>(startSeconds + 300)), seconds(300),
         seconds(300) + milliseconds(1)},
        {"429, more than the cap", 429, "86400", seconds(3600), seconds(3600) + milliseconds(1)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        SimulatedEnvironment clock(kSeed, kSimulatedStart);
        const TempDir kept;
        const std::string status = row.status == 429 ? "429 Too Many Requests" : "503 Service Unavailable";
        ScriptedPeer peer(PeerScript{true, 1024 * 1024,
                                     wholeWrite("HTTP/1.1 " + status + "\r\nRetry-After: " + row.retryAfter +
                                                "\r\nContent-Length: 4\r\n\r\nbusy"),
                                     PeerEnding::Close});
        Settings settings = testSettings(testKey(), peer.url(""));
        settings.keptAnswersDirectory = kept.path();
        settings.pacing = true;
        settings.backoffBase = milliseconds(1);  // the jitter on top stays within a millisecond
        settings.backoffCap = milliseconds(1);
        auto client = makeClient(settings, clock);
        const VersionResult answered = client.checkVersion();
        EXPECT_NE(answered.outcome, Outcome::Verified);
        EXPECT_GE(answered.retryAfter, row.least);
        EXPECT_LE(answered.retryAfter, row.most);
        peer.stop();

        // Every later call returns at once without contact, in this client
        // and in another one on the same directory (another process alike),
        // until the pause has passed on the clock.
        auto another = makeClient(settings, clock);
        for (const milliseconds moved : {milliseconds(0), answered.retryAfter - milliseconds(1)}) {
            clock.advance(moved);
            for (auto* next : {&client, &another}) {
                const auto start = std::chrono::steady_clock::now();
                const AnnouncementResult throttled = next->fetchAnnouncement();
                EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));
                EXPECT_EQ(throttled.outcome, Outcome::Throttled);
                EXPECT_NE(throttled.reason.find("the service asked for a pause"), std::string::npos)
                    << throttled.reason;
                EXPECT_EQ(throttled.retryAfter, answered.retryAfter - moved);
            }
        }
        // Over: the call goes out (to a peer that is gone).
        clock.advance(milliseconds(1));
        const AnnouncementResult after = another.fetchAnnouncement();
        EXPECT_EQ(after.outcome, Outcome::RequestFailed) << after.reason;
    }
}

TEST_F(PacedClient, ThrottledCallsCarryTheKeptAnswerAndNeverReachTheService) {
    const int before = service.requestCount();
    answerWith(service, [](const ReceivedRequest&, const std::string&) { return CannedAnswer{429, ""}; });
    auto client = makeClient(settings, clock);
    const VersionResult refused = client.checkVersion();  // the 429 itself, without Retry-After: backoff
    EXPECT_TRUE(refused.kept);
    EXPECT_EQ(service.requestCount(), before + 1);
    // The first wait: a point of a span as wide as backoffBase that ends at
    // backoffCap, on a clock that stands still.
    EXPECT_GE(refused.retryAfter, settings.backoffCap - settings.backoffBase);
    EXPECT_LE(refused.retryAfter, settings.backoffCap);
    const VersionResult version = client.checkVersion();
    EXPECT_EQ(version.outcome, Outcome::Throttled);
    EXPECT_TRUE(version.kept);
    EXPECT_EQ(version.latestVersion, LoopbackService::kVersionMsg);
    EXPECT_EQ(version.retryAfter, refused.retryAfter);
    EXPECT_NE(version.reason.find("backing off"), std::string::npos) << version.reason;
    EXPECT_EQ(service.requestCount(), before + 1) << "the throttled call reached the service";
}

// A device whose clock is off gets a Stale answer on every call: it backs
// off instead of asking again at once. The Stale answer is an answer, with
// nothing kept beside it; the calls the backoff holds back carry the kept one.
TEST_F(PacedClient, AStaleAnswerBacksOff) {
    answerWith(service, edited([this](Json::Value& a) { a["time"] = Json::Int64(clock.wallSeconds() - 120); }));
    const int before = service.requestCount();
    auto app = client(settings);
    const VersionResult stale = app.checkVersion();
    EXPECT_EQ(stale.outcome, Outcome::Stale);
    EXPECT_FALSE(stale.kept);
    // The first wait: a point of a span as wide as backoffBase that ends at
    // backoffCap, on a clock that stands still.
    EXPECT_GE(stale.retryAfter, settings.backoffCap - settings.backoffBase);
    EXPECT_LE(stale.retryAfter, settings.backoffCap);
    const AnnouncementResult held = app.fetchAnnouncement();
    EXPECT_EQ(held.outcome, Outcome::Throttled);
    EXPECT_NE(held.reason.find("backing off"), std::string::npos) << held.reason;
    EXPECT_TRUE(held.kept);
    EXPECT_EQ(held.text, LoopbackService::kAnnouncementMsg);
    EXPECT_EQ(service.requestCount(), before + 1);
}

TEST_F(PacedClient, BackoffAfterFailuresOnTheWayAndASuccessEndsIt) {
    const Refuser refusing("127.0.0.1");
    ASSERT_TRUE(refusing.ok());
    Settings failing = down(refusing);
    failing.backoffBase = seconds(600);
    failing.backoffCap = seconds(600);
    auto app = client(failing);
    const VersionResult blip = app.checkVersion();
    EXPECT_EQ(blip.outcome, Outcome::RequestFailed);
    // The first failure on the way: a quick second chance.
    EXPECT_GE(blip.retryAfter, milliseconds(pacing::kSecondChanceFrom) - seconds(1));
    EXPECT_LE(blip.retryAfter, milliseconds(pacing::kSecondChanceTo));
    clock.advance(blip.retryAfter);
    const VersionResult refused = app.checkVersion();
    EXPECT_EQ(refused.outcome, Outcome::RequestFailed);
    // Then the first counted wait: the client had its answers, so its usual
    // next check-in, one interval on (5 minutes: the app said nothing).
    EXPECT_EQ(refused.retryAfter, milliseconds(pacing::kDefaultAppInterval));
    // Until the wait has passed, the call ends without contact.
    const VersionResult throttled = app.checkVersion();
    EXPECT_EQ(throttled.outcome, Outcome::Throttled);
    EXPECT_EQ(throttled.retryAfter, refused.retryAfter);
    // Then the next failure waits its window whole (the cap).
    clock.advance(refused.retryAfter);
    const VersionResult again = app.checkVersion();
    EXPECT_EQ(again.outcome, Outcome::RequestFailed);
    EXPECT_GT(again.retryAfter, seconds(599));
    EXPECT_LE(again.retryAfter, seconds(600));
    std::optional<pacing::State> pause = KeptStore::parsePace(readFile(kept.path() + "/pace"));
    ASSERT_TRUE(pause.has_value());
    EXPECT_EQ(pause->failures, 2u);
    EXPECT_EQ(pause->notBefore, clock.wallMillis() + again.retryAfter.count());

    // The service back (here: settings pointing at it) and the pause over:
    // a success forgets the failures.
    clock.advance(again.retryAfter);
    auto recovered = client(settings);
    EXPECT_TRUE(recovered.checkVersion().verified());
    EXPECT_TRUE(recovered.fetchAnnouncement().verified());
    pause = KeptStore::parsePace(readFile(kept.path() + "/pace"));
    ASSERT_TRUE(pause.has_value());
    EXPECT_EQ(pause->failures, 0u);
    EXPECT_EQ(pause->notBefore, 0);
    EXPECT_EQ(pause->succeededAt, clock.wallMillis()) << "its phase, for the next failure";
}

TEST(Pacing, WithinTheMinimumIntervalTheKeptAnswerIsTheAnswer) {
    SimulatedEnvironment clock(kSeed, kSimulatedStart);
    LoopbackService service;
    answerOnClock(service, clock);
    const TempDir kept;
    Settings settings = service.settings();
    settings.keptAnswersDirectory = kept.path();
    settings.minInterval = seconds(3600);
    auto client = makeClient(settings, clock);
    const VersionResult first = client.checkVersion();
    ASSERT_TRUE(first.verified());
    EXPECT_FALSE(first.kept);
    const int contacts = service.requestCount();
    clock.advance(seconds(3600) - milliseconds(1));
    const VersionResult second = client.checkVersion();
    EXPECT_EQ(second.outcome, Outcome::Verified);
    EXPECT_TRUE(second.kept);
    EXPECT_EQ(second.latestVersion, LoopbackService::kVersionMsg);
    EXPECT_EQ(service.requestCount(), contacts) << "no contact within the interval";
    // The other query has no kept answer yet: it asks.
    EXPECT_FALSE(client.fetchAnnouncement().kept);
    EXPECT_EQ(service.requestCount(), contacts + 1);
    // The interval over, the service is asked again.
    clock.advance(milliseconds(1));
    const VersionResult later = client.checkVersion();
    EXPECT_TRUE(later.verified());
    EXPECT_FALSE(later.kept);
    EXPECT_EQ(service.requestCount(), contacts + 2);
}

// A kept answers directory whose lock another process holds (this test,
// through its own flock).
class LockedDirectory {
public:
    LockedDirectory() : lockFile_(::open((directory_.path() + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        locked_ = lockFile_.valid() && ::flock(lockFile_.get(), LOCK_EX) == 0;
    }
    bool locked() const { return locked_; }
    const std::string& path() const { return directory_.path(); }

private:
    TempDir directory_;
    UniqueFd lockFile_;
    bool locked_ = false;
};

// Another process holds the directory's lock (a slow device, or a process
// stopped while holding it): the pause's update waits for it, but a cancel
// ends the wait at once instead of after its few seconds.
TEST(Pacing, ACancelEndsTheWaitForTheDirectorysLock) {
    const Refuser refusing("127.0.0.1");
    ASSERT_TRUE(refusing.ok());
    const LockedDirectory kept;
    ASSERT_TRUE(kept.locked());

    Settings settings = testSettings(testKey(), "http://127.0.0.1:" + std::to_string(refusing.port()));
    settings.keptAnswersDirectory = kept.path();
    settings.pacing = true;
    Client client(settings);
    // The call says when its failure counts against the pace; all that
    // follows is the wait for the lock.
    std::promise<void> counting;
    std::atomic<bool> said{false};
    client.setTrace([&](std::string_view line) {
        if (line == "version check: counted against the pace (a failure on the way)" && !said.exchange(true)) {
            counting.set_value();
        }
    });
    const auto began = std::chrono::steady_clock::now();
    std::future<VersionResult> call = std::async(std::launch::async, [&] { return client.checkVersion(); });
    ASSERT_EQ(counting.get_future().wait_for(seconds(30)), std::future_status::ready);
    EXPECT_TRUE(client.cancel()) << "the call still runs: it waits for the lock";
    ASSERT_EQ(call.wait_for(seconds(30)), std::future_status::ready);
    const VersionResult result = call.get();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(result.outcome, Outcome::RequestFailed);
    EXPECT_LT(took, seconds(3)) << "the lock's own bound is 5 s";
}

// Another process holds the lock for longer than the call may take: the
// call ends by its deadline, and says the pause was not kept.
TEST(Pacing, AHeldLockCostsThePauseNeverTheCallsDeadline) {
    const Refuser refusing("127.0.0.1");
    ASSERT_TRUE(refusing.ok());
    const LockedDirectory kept;
    ASSERT_TRUE(kept.locked());

    Settings settings = testSettings(testKey(), "http://127.0.0.1:" + std::to_string(refusing.port()));
    settings.keptAnswersDirectory = kept.path();
    settings.pacing = true;
    settings.timeout = milliseconds(1500);
    Client client(settings);
    const TraceLines trace(client);
    const auto began = std::chrono::steady_clock::now();
    const VersionResult result = client.checkVersion();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(result.outcome, Outcome::RequestFailed);
    // The lock's own bound is 5 s; a refused connection takes a moment.
    EXPECT_LT(took, settings.timeout + seconds(2));
    EXPECT_PRED2(startsWith, result.keptProblem,
                 "the pause could not be kept: another process holds the directory's lock (waited ");
    EXPECT_NE(result.keptProblem.find(" ms, until the call's deadline)"), std::string::npos) << result.keptProblem;
    EXPECT_TRUE(trace.has("version check: " + result.keptProblem)) << trace.all();
}

// A cancel is the caller's doing, no failure of the network or the service.
TEST_F(PacedClient, ACancelledCallKeepsNoPauseAndTheNextCallContactsTheService) {
    holdFirstAnswer();
    const int before = service.requestCount();
    auto app = client(settings);
    std::future<VersionResult> call = std::async(std::launch::async, [&] { return app.checkVersion(); });
    ASSERT_TRUE(firstArrived());
    app.cancel();
    ASSERT_EQ(call.wait_for(seconds(20)), std::future_status::ready);
    const VersionResult cancelled = call.get();
    releaseFirst();
    EXPECT_EQ(cancelled.transportKind, TransportKind::Cancelled);
    EXPECT_EQ(cancelled.retryAfter, milliseconds(0));
    EXPECT_NE(::access((kept.path() + "/pace").c_str(), F_OK), 0) << "a pause was kept";

    const VersionResult next = app.checkVersion();
    EXPECT_TRUE(next.verified()) << toString(next.outcome) << ": " << next.reason;
    EXPECT_EQ(service.requestCount(), before + 2);
}

// A genuine sealed answer under a 429 or 503 with Retry-After is believed,
// and the pause it asks for is kept all the same.
class PausedByAVerifiedAnswer : public PacedClient, public ::testing::WithParamInterface<int> {};

TEST_P(PausedByAVerifiedAnswer, KeepsThePause) {
    const int status = GetParam();
    settings.backoffBase = milliseconds(1);  // the jitter on top stays within a millisecond
    settings.backoffCap = milliseconds(1);
    answerWith(service, [this, status](const ReceivedRequest& request, const std::string& msg) {
        Json::Value answer = LoopbackService::answerTo(request, 200, msg);
        answer["time"] = Json::Int64(clock.wallSeconds());
        return CannedAnswer{status, testKey().seal(jsonText(answer)), {{"Retry-After", "120"}}};
    });
    const int before = service.requestCount();
    auto app = client(settings);
    const VersionResult answered = app.checkVersion();
    EXPECT_TRUE(answered.verified()) << toString(answered.outcome) << ": " << answered.reason;
    EXPECT_GE(answered.retryAfter, seconds(120));
    EXPECT_LE(answered.retryAfter, seconds(120) + milliseconds(1));
    // Every later call, in this client and another on the directory,
    // returns at once without contact, until the pause has passed.
    for (const milliseconds moved : {milliseconds(0), answered.retryAfter - milliseconds(1)}) {
        clock.advance(moved);
        for (const bool another : {false, true}) {
            const AnnouncementResult paused = another ? client(settings).fetchAnnouncement() : app.fetchAnnouncement();
            EXPECT_EQ(paused.outcome, Outcome::Throttled) << paused.reason;
            EXPECT_PRED2(startsWith, paused.reason, "the service asked for a pause: ");
            EXPECT_EQ(paused.retryAfter, answered.retryAfter - moved);
        }
    }
    EXPECT_EQ(service.requestCount(), before + 1);
    clock.advance(milliseconds(1));
    EXPECT_NE(app.fetchAnnouncement().outcome, Outcome::Throttled);
    EXPECT_EQ(service.requestCount(), before + 2);
}

INSTANTIATE_TEST_SUITE_P(Status, PausedByAVerifiedAnswer, ::testing::Values(503, 429));

// One failure while the clock ran a year ahead kept a pause a year long: read
// after the clock was put right, it is cut back to the longest any pause
// can be, and kept so.
TEST_F(PacedClient, APauseKeptUnderAClockAYearAheadIsCutBack) {
    const pacing::Millis aYear = pacing::Millis{365} * 86400 * 1000 + 11094;
    pacing::State aYearAhead;
    aYearAhead.notBefore = clock.wallMillis() + aYear;
    aYearAhead.failures = 1;
    keepPace(aYearAhead);
    const int before = service.requestCount();
    // A backoff is never longer than the cap: a device that booted with its
    // clock a year ahead is silent for the cap at most once it is put right.
    const milliseconds longest = settings.backoffCap;

    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "a later client" : "the first client");
        auto app = client(settings);
        const TraceLines trace(app);
        const VersionResult version = app.checkVersion();
        EXPECT_EQ(version.outcome, Outcome::Throttled);
        EXPECT_EQ(version.retryAfter, longest);
        const std::string cut = trace.startingWith("version check: the kept pause ends ");
        if (later) {
            EXPECT_EQ(cut, "") << "kept cut back: " << trace.all();
        } else {
            EXPECT_EQ(cut, "version check: the kept pause ends " + std::to_string(aYear) +
                               " ms from now, later than any pause of its kind can (" +
                               std::to_string(longest.count()) +
                               " ms): the clock was changed since it was set; cut back to " +
                               std::to_string(longest.count()) + " ms")
                << trace.all();
        }
        EXPECT_EQ(pauseLeft(), longest);
    }
    EXPECT_EQ(service.requestCount(), before);
}

// --- the pause each case leaves, through a real client -------------------------

// Descriptors run out: every later socket fails with EMFILE until restored.
class DescriptorsRunOut {
public:
    DescriptorsRunOut() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        // Every number below the limit taken: the next descriptor has none.
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd) {
            if (::fcntl(fd, F_GETFD) != -1) highest = fd;
        }
        low.rlim_cur = static_cast<rlim_t>(highest + 1);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            UniqueFd filler(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!filler) break;
            fillers_.push_back(std::move(filler));
        }
    }
    ~DescriptorsRunOut() {
        fillers_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsRunOut(const DescriptorsRunOut&) = delete;
    DescriptorsRunOut& operator=(const DescriptorsRunOut&) = delete;

private:
    rlimit saved_{};
    std::vector<UniqueFd> fillers_;
};

// Each case: the call it makes, what the call returns, and the pause it
// leaves for every process using the directory.
struct PaceCase {
    const char* name;
    std::function<CheckResult(PacedClient&)> call;
    Outcome outcome;
    bool kept;
    milliseconds least, most;  // the pause left
};

// A failure of a client that had its answers: its usual next check-in, one
// interval on (the app said nothing: 5 minutes). The longest backoff: the cap.
constexpr milliseconds kOnSchedule(pacing::kDefaultAppInterval);
const milliseconds kLongestBackoff(pacing::longestPause(pacing::policyFor(pacing::kDefaultAppInterval), false));

// A client whose user asked for a refresh while the directory keeps a
// backoff of 200 s after two failures.
ClientOnEnvironment refreshingInABackoff(PacedClient& f) {
    pacing::State backoff;
    backoff.notBefore = f.clock.wallMillis() + 200 * 1000;
    backoff.failures = 2;
    f.keepPace(backoff);
    auto client = f.client(f.settings);
    client.requestRefresh();
    return client;
}

const auto kSecondChance = [](PacedClient& f) -> CheckResult {
    const Refuser refusing("127.0.0.1");
    Settings down = f.settings;
    down.baseUrl = "http://127.0.0.1:" + std::to_string(refusing.port());
    return f.client(down).checkVersion();
};

const PaceCase kPaceCases[] = {
    {"a blip right after a success: a quick second chance", kSecondChance, Outcome::RequestFailed, true,
     milliseconds(pacing::kSecondChanceFrom), milliseconds(pacing::kSecondChanceTo)},
    {"a 200 maintenance page: the service's fault backs off, the kept answer beside it",
     [](PacedClient& f) -> CheckResult {
         answerWith(f.service, withStatus(200, "<html>down for maintenance</html>"));
         return f.client(f.settings).checkVersion();
     },
     Outcome::Malformed, true, kOnSchedule, kOnSchedule},
    {"a fleet-wide tampered answer backs off too",
     [](PacedClient& f) -> CheckResult {
         answerWith(f.service, edited([](Json::Value& a) { a["safe_code"] = "abcdefghijklmnopqrstuvwxyzabcdef"; }));
         return f.client(f.settings).checkVersion();
     },
     Outcome::Tampered, true, kOnSchedule, kOnSchedule},
    {"a proxy's 407: the user's own credentials, no backoff",
     [](PacedClient& f) -> CheckResult {
         ScriptedPeer proxy(
             PeerScript{true, 1024 * 1024,
                        wholeWrite("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                   "Proxy-Authenticate: Basic realm=\"office\"\r\nContent-Length: 0\r\n\r\n"),
                        PeerEnding::Close});
         Settings proxied = f.settings;
         proxied.proxy = proxy.url("");
         return f.client(proxied).checkVersion();
     },
     Outcome::RequestFailed, true, milliseconds(0), milliseconds(0)},
    {"descriptors ran out: the device's own fault, no backoff",
     [](PacedClient& f) -> CheckResult {
         auto client = f.client(f.settings);
         const DescriptorsRunOut runOut;
         return client.checkVersion();
     },
     Outcome::RequestFailed, false, milliseconds(0), milliseconds(0)},
    {"a call that lost its time waiting in line: no backoff",
     [](PacedClient& f) -> CheckResult {
         // The service takes 600 ms per answer; each call has 1 s. The
         // second call waits 600 ms for the first, then runs out of time.
         SimulatedEnvironment& clock = f.clock;
         auto arrived = std::make_shared<std::promise<void>>();
         auto first = std::make_shared<std::atomic<bool>>(true);
         std::future<void> firstArrived = arrived->get_future();
         f.service.setHandler([&clock, arrived, first](const ReceivedRequest& request) {
             if (first->exchange(false)) arrived->set_value();
             std::this_thread::sleep_for(milliseconds(600));
             Json::Value answer = LoopbackService::answerTo(request, 200, LoopbackService::kVersionMsg);
             answer["time"] = Json::Int64(clock.wallSeconds());
             return CannedAnswer{200, testKey().seal(jsonText(answer))};
         });
         Settings slow = f.settings;
         slow.timeout = milliseconds(1000);
         auto client = f.client(slow);
         std::future<VersionResult> before = std::async(std::launch::async, [&] { return client.checkVersion(); });
         EXPECT_EQ(firstArrived.wait_for(seconds(20)), std::future_status::ready);
         const VersionResult second = client.checkVersion();
         EXPECT_TRUE(before.get().verified());
         EXPECT_EQ(second.transportKind, TransportKind::Timeout) << second.reason;
         return second;
     },
     Outcome::RequestFailed, true, milliseconds(0), milliseconds(0)},
    {"a backoff kept a year ahead (a clock set back): cut back to the cap",
     [](PacedClient& f) -> CheckResult {
         pacing::State ahead;
         ahead.notBefore = f.clock.wallMillis() + pacing::Millis{365} * 86400 * 1000;
         ahead.failures = 1;
         f.keepPace(ahead);
         return f.client(f.settings).checkVersion();
     },
     Outcome::Throttled, true, kLongestBackoff, kLongestBackoff},
    {"a refresh during a backoff contacts the service",
     [](PacedClient& f) -> CheckResult {
         auto client = refreshingInABackoff(f);
         return client.checkVersion();
     },
     Outcome::Verified, false, milliseconds(0), milliseconds(0)},
    {"a refresh during the service's pause waits for it",
     [](PacedClient& f) -> CheckResult {
         pacing::State paused;
         paused.notBefore = f.clock.wallMillis() + 100 * 1000;
         paused.serviceAskedPause = true;
         f.keepPace(paused);
         auto client = f.client(f.settings);
         client.requestRefresh();
         return client.checkVersion();
     },
     Outcome::Throttled, true, seconds(100), seconds(100)},
    {"a second refresh within an interval waits for the backoff",
     [](PacedClient& f) -> CheckResult {
         auto client = refreshingInABackoff(f);
         EXPECT_TRUE(client.checkVersion().verified());
         // The service fails again, and the user presses refresh again.
         answerWith(f.service, withStatus(503, ""));
         EXPECT_EQ(client.checkVersion().outcome, Outcome::RequestFailed);
         client.requestRefresh();
         return client.checkVersion();
     },
     Outcome::Throttled, true, kOnSchedule, kOnSchedule},
};

class PaceLeft : public PacedClient, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(PaceLeft, ByEachCase) {
    const PaceCase& row = GetParam();
    SCOPED_TRACE(row.name);
    const CheckResult result = row.call(*this);
    EXPECT_EQ(result.outcome, row.outcome) << result.reason;
    EXPECT_EQ(result.kept, row.kept) << result.reason << " / " << result.keptProblem;
    const milliseconds left = pauseLeft();
    EXPECT_GE(left, row.least);
    EXPECT_LE(left, row.most);
    if (result.outcome != Outcome::Verified) {
        EXPECT_EQ(result.retryAfter, left) << "the result says the pause";
    }
    // What the next call does, in another process on the directory.
    const int before = service.requestCount();
    const VersionResult next = client(settings).checkVersion();
    EXPECT_EQ(next.outcome == Outcome::Throttled, left > milliseconds(0)) << toString(next.outcome);
    EXPECT_EQ(service.requestCount() - before, left > milliseconds(0) ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Each, PaceLeft, ::testing::ValuesIn(kPaceCases),
                         [](const ::testing::TestParamInfo<PaceCase>& info) { return std::to_string(info.index); });

// The lock another process holds is waited for within the call's deadline,
// counted from when the call was made: a call that first waited in line for
// another call has only what is left.
TEST_F(PacedClient, TheLockWaitEndsAtTheDeadlineCountedFromTheCallsStart) {
    // The first call's answer takes 700 ms and is verified (no pause to
    // keep); the second is refused at once, and its pause waits for the lock.
    auto arrived = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::atomic<bool>>(true);
    std::future<void> firstArrived = arrived->get_future();
    SimulatedEnvironment& simulated = clock;
    service.setHandler([arrived, once, &simulated](const ReceivedRequest& request) {
        if (!once->exchange(false)) return CannedAnswer{503, ""};
        arrived->set_value();
        std::this_thread::sleep_for(milliseconds(700));
        Json::Value answer = LoopbackService::answerTo(request, 200, LoopbackService::kVersionMsg);
        answer["time"] = Json::Int64(simulated.wallSeconds());
        return CannedAnswer{200, testKey().seal(jsonText(answer))};
    });
    const LockedDirectory locked;
    ASSERT_TRUE(locked.locked());
    Settings slow = settings;
    slow.keptAnswersDirectory = locked.path();
    slow.timeout = milliseconds(1500);
    auto paced = client(slow);
    std::future<VersionResult> first = std::async(std::launch::async, [&] { return paced.checkVersion(); });
    ASSERT_EQ(firstArrived.wait_for(seconds(20)), std::future_status::ready);
    const auto began = std::chrono::steady_clock::now();
    const VersionResult second = paced.checkVersion();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(first.get().verified());
    EXPECT_EQ(second.httpStatus, 503) << second.reason;
    EXPECT_PRED2(startsWith, second.keptProblem,
                 "the pause could not be kept: another process holds the directory's lock");
    // Its 700 ms in line count: it ends by its own 1.5 s, and a moment.
    EXPECT_LT(took, milliseconds(1500) + milliseconds(300));
}

// After a pause, two processes on the directory: the first to find it over
// asks; the other, while that answer is on its way, is held back without
// contact and told to look again soon; the answer ends the hold.
TEST_F(PacedClient, AfterAPauseOneProcessAsksAndTheOtherWaitsForItsAnswer) {
    pacing::State ended;
    ended.notBefore = clock.wallMillis() - 1000;
    ended.failures = 2;
    keepPace(ended);
    holdFirstAnswer();
    const int before = service.requestCount();
    auto asking = client(settings);
    std::future<VersionResult> first = std::async(std::launch::async, [&] { return asking.checkVersion(); });
    ASSERT_TRUE(firstArrived());
    auto waiting = client(settings);
    const VersionResult held = waiting.checkVersion();
    EXPECT_EQ(held.outcome, Outcome::Throttled);
    EXPECT_EQ(held.retryAfter, milliseconds(pacing::kProbePoll));
    EXPECT_PRED2(startsWith, held.reason, "another call is asking the service after a pause");
    EXPECT_TRUE(held.kept) << "the kept answer meanwhile";
    releaseFirst();
    EXPECT_TRUE(first.get().verified());
    EXPECT_TRUE(waiting.checkVersion().verified()) << "the hold ends with the answer";
    EXPECT_EQ(service.requestCount() - before, 2) << "the held call never reached the service";
}

// A probe that comes to nothing that moves the pace (here: cancelled) gives
// its hold back at once.
TEST_F(PacedClient, ACancelledProbeGivesTheHoldBack) {
    pacing::State ended;
    ended.notBefore = clock.wallMillis() - 1000;
    ended.failures = 1;
    keepPace(ended);
    auto arrived = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::atomic<bool>>(true);
    std::future<void> firstArrived = arrived->get_future();
    service.setHandler([arrived, once](const ReceivedRequest&) {
        if (once->exchange(false)) arrived->set_value();
        std::this_thread::sleep_for(milliseconds(300));
        return CannedAnswer{503, ""};
    });
    auto asking = client(settings);
    std::future<VersionResult> first = std::async(std::launch::async, [&] { return asking.checkVersion(); });
    ASSERT_EQ(firstArrived.wait_for(seconds(20)), std::future_status::ready);
    EXPECT_TRUE(asking.cancel());
    EXPECT_EQ(first.get().transportKind, TransportKind::Cancelled);
    EXPECT_EQ(pauseLeft(), milliseconds(0));
}

// The scheduling aid through a real client: nothing kept, now; after a
// check-in, one interval on, plus the first check-in's offset; the same from
// another process reading the kept answers.
TEST_F(PacedClient, TheNextCheckInFollowsTheKeptAnswersAndTheInterval) {
    auto app = client(settings);
    app.setCheckInInterval(seconds(600));
    const milliseconds first = app.nextCheckIn();
    EXPECT_GE(first, seconds(600) - seconds(1)) << "the kept answers are a moment old";
    EXPECT_LT(first, seconds(1200)) << "with an offset within one interval";
    clock.advance(first);
    ASSERT_TRUE(app.checkVersion().verified());
    ASSERT_TRUE(app.fetchAnnouncement().verified());
    EXPECT_EQ(app.nextCheckIn(), seconds(600)) << "from then on, one interval apart";
    // A pause that ends later comes first.
    answerWith(service, [](const ReceivedRequest&, const std::string&) {
        return CannedAnswer{503, "", {{"Retry-After", "3600"}}};
    });
    const VersionResult refused = app.checkVersion();
    EXPECT_GE(refused.retryAfter, seconds(3600));
    EXPECT_EQ(app.nextCheckIn(), refused.retryAfter);
    // Without anything kept or verified: now.
    const TempDir empty;
    Settings fresh = settings;
    fresh.keptAnswersDirectory = empty.path();
    EXPECT_EQ(client(fresh).nextCheckIn(), milliseconds(0));
}

TEST(Pacing, TheDefaultsKeepNothingAndNeverThrottle) {
    LoopbackService service;
    answerWith(service, [](const ReceivedRequest&, const std::string&) { return CannedAnswer{429, ""}; });
    // cpp-httplib's handler cannot add the header here; a scripted peer does.
    ScriptedPeer peer(PeerScript{true, 1024 * 1024,
                                 wholeWrite("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 120\r\n"
                                            "Content-Length: 0\r\n\r\n"),
                                 PeerEnding::Close});
    const VersionResult paused = Client(testSettings(testKey(), peer.url(""))).checkVersion();
    EXPECT_EQ(paused.retryAfter, seconds(120)) << "reported, not obeyed";
    Client client(service.settings());
    for (int i = 0; i < 3; ++i) EXPECT_NE(client.checkVersion().outcome, Outcome::Throttled);
    EXPECT_EQ(service.requestCount(), 3);
}

}  // namespace
}  // namespace appcheck
