// The kept answers directory: what it refuses to use, the files it writes
// (whole, private, bounded), damaged files of every kind read back and
// refused, and two writer processes with a reader at the same time.

#include "service/memory/kept_store.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/clock.h"
#include "tests/support/service_fixture.h"
#include "tests/support/simulated_environment.h"
#include "tests/support/temp_dir.h"

namespace appcheck {
namespace {

using namespace test;

constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t modeOf(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(KeptStore, MakesAPrivateDirectoryAndPrivateFiles) {
    const TempDir temp;
    const std::string directory = temp / "kept";
    KeptStore store(directory, Environment::real());
    ASSERT_TRUE(store.usable()) << store.problem();
    EXPECT_EQ(modeOf(directory), 0700u);
    const KeptRecord record{"version", "5A0C9E3B71D24F86", "abcdefghijklmnopqrstuvwxyzABCDEF", "QUJD"};
    const Result<Done> saved = store.save(record);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(modeOf(temp / "kept/version.kept"), 0600u);
    EXPECT_EQ(store.load("version"), record);
    EXPECT_EQ(store.load("announcement"), std::nullopt) << "none kept, and no trouble";
    // Nothing but the kept file is left: no temporary.
    EXPECT_EQ(std::system(("test $(ls -A '" + directory + "' | wc -l) -eq 1").c_str()), 0);
}

TEST(KeptStore, StaleTemporariesOfAWriterThatDiedAreSweptAndNothingElse) {
    const TempDir temp;
    const auto ageBy = [&](const std::string& name, int minutes) {
        const timeval then[2] = {{::time(nullptr) - minutes * 60, 0}, {::time(nullptr) - minutes * 60, 0}};
        ASSERT_EQ(::lutimes((temp / name).c_str(), then), 0) << name;
    };
    struct Row {
        const char* name;
        int ageMinutes;
        bool swept;
    };
    const Row rows[] = {
        {".version.kept.4242.abcdefghijkl", 11, true},    // a writer that died mid-write
        {".pace.17.qwertyuiopas", 60 * 24, true},         // the pause's temporary
        {".version.kept.4243.abcdefghijkm", 1, false},    // a writer at work right now
        {".version.kept.4244.short", 60, false},          // not a name a writer makes
        {".version.kept.x4245.abcdefghijkl", 60, false},  // nor this
        {"notes.txt", 60, false},                         // the application's own file
        {"version.kept", 60, false},                      // the kept answer itself
    };
    for (const Row& row : rows) {
        writeFile(temp / row.name, "partial");
        ageBy(row.name, row.ageMinutes);
    }
    // A link with a temporary's name is not the store's: left as it is.
    ASSERT_EQ(::symlink("notes.txt", (temp / ".announcement.kept.9.abcdefghijkl").c_str()), 0);
    ageBy(".announcement.kept.9.abcdefghijkl", 60);

    const KeptStore store(temp.path(), Environment::real());
    ASSERT_TRUE(store.usable()) << store.problem();
    for (const Row& row : rows) {
        EXPECT_EQ(::access((temp / row.name).c_str(), F_OK) != 0, row.swept) << row.name;
    }
    struct stat link {};
    EXPECT_EQ(::lstat((temp / ".announcement.kept.9.abcdefghijkl").c_str(), &link), 0);
}

// A temporary's age is its date against the store's clock: the one the
// client reads.
TEST(KeptStore, TheSweepReadsTheStoresClock) {
    const struct {
        const char* why;
        std::chrono::minutes clockAhead;
        bool swept;
    } rows[] = {
        {"a minute old by the clock", std::chrono::minutes(0), false},
        {"eleven minutes old by the clock", std::chrono::minutes(10), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const TempDir temp;
        const std::string name = ".version.kept.4242.abcdefghijkl";
        writeFile(temp / name, "partial");
        const timeval then[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
        ASSERT_EQ(::lutimes((temp / name).c_str(), then), 0);
        SimulatedEnvironment clock;
        clock.advance(row.clockAhead);
        const KeptStore store(temp.path(), clock);
        ASSERT_TRUE(store.usable()) << store.problem();
        EXPECT_EQ(::access((temp / name).c_str(), F_OK) != 0, row.swept);
    }
}

// A temporary's name is drawn at random: a generator that fails costs the
// file being kept, with the reason, and leaves nothing behind.
TEST(KeptStore, AGeneratorThatFailsCostsTheFileNeverMore) {
    const TempDir temp;
    SimulatedEnvironment environment;
    KeptStore store(temp.path(), environment);
    ASSERT_TRUE(store.usable()) << store.problem();
    environment.failRandom(true);
    const Result<Done> saved = store.save(KeptRecord{"version", "C", "n", "QUJD"});
    EXPECT_FALSE(saved);
    EXPECT_EQ(saved.error(), "no random name for a temporary: randomString: the random generator failed");
    pacing::State paused;
    paused.failures = 3;
    const KeptStore::PaceUpdate after = store.updatePace(
        paused, [](pacing::State& state) { ++state.failures; }, nullptr, kNoDeadline);
    EXPECT_EQ(after.state.failures, 1u) << "the update counts, from the state kept (none)";
    EXPECT_EQ(after.notKept, "no random name for a temporary: randomString: the random generator failed");
    EXPECT_EQ(store.loadPace(), std::nullopt);
    // The lock file alone: no temporary, no kept file.
    EXPECT_EQ(std::system(("test \"$(ls -A '" + temp.path() + "')\" = lock").c_str()), 0);

    environment.failRandom(false);
    EXPECT_TRUE(store.save(KeptRecord{"version", "C", "n", "QUJD"}));
}

TEST(KeptStore, RefusesDirectoriesOthersCouldChange) {
    const TempDir temp;
    ASSERT_EQ(::mkdir((temp / "open").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((temp / "open").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((temp / "real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((temp / "real").c_str(), (temp / "link").c_str()), 0);
    writeFile(temp / "file", "x");
    const struct {
        const char* why;
        std::string path;
        const char* problem;  // a part of it
        bool unfit;           // for what it is, not for now
    } rows[] = {
        {"writable by everyone", temp / "open", "writable by other users", true},
        {"a symbolic link", temp / "link", "symbolic link", true},
        {"a file", temp / "file", "not a directory", true},
        {"no parent", temp / "missing/kept", "cannot make", false},
        {"no name", "", "no directory", false},
    };
    for (const auto& row : rows) {
        KeptStore store(row.path, Environment::real());
        EXPECT_FALSE(store.usable()) << row.why;
        EXPECT_EQ(store.unfit(), row.unfit) << row.why;
        EXPECT_NE(store.problem().find(row.problem), std::string::npos) << row.why << ": " << store.problem();
        EXPECT_FALSE(store.save(KeptRecord{"version", "C", "n", "QUJD"})) << row.why;
        EXPECT_FALSE(store.load("version").has_value()) << row.why;
    }
}

// setfacl on a directory of the test's own; false when the tool is missing
// or the file system takes no ACLs.
bool setAcl(const std::string& options, const std::string& path) {
    return std::system(("setfacl " + options + " '" + path + "' 2>/dev/null").c_str()) == 0;
}

// An ACL lets others in without a bit of the mode's "others" set: after
// u:nobody:rwx the mode reads drwxrwx--- with the owner's own group.
TEST(KeptStore, RefusesADirectoryWhoseAclLetsAnyoneElseIn) {
    const TempDir temp;
    ASSERT_EQ(::mkdir((temp / "probe").c_str(), 0700), 0);
    if (!setAcl("-m u:nobody:r-x", temp / "probe")) {
        GTEST_SKIP() << "setfacl (Debian package acl) missing, or no ACLs on " << temp.path();
    }
    const struct {
        const char* entry;
        bool refused;
    } rows[] = {
        {"u:nobody:rwx", true},          {"u:nobody:---", true},  // whatever the permissions: refused, not weighed
        {"g:nogroup:r-x", true},         {"m::rwx", true},
        {"u::rwx,g::---,o::---", false},  // the mode's own entries only
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.entry);
        const std::string directory = temp / "kept";
        ::rmdir(directory.c_str());
        ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
        ASSERT_TRUE(setAcl("-m " + std::string(row.entry), directory));
        KeptStore store(directory, Environment::real());
        EXPECT_EQ(store.usable(), !row.refused) << store.problem();
        EXPECT_EQ(store.unfit(), row.refused);
        if (row.refused) {
            EXPECT_EQ(store.problem(), "the directory's access ACL grants other users or groups access");
        }
    }

    // Granted after the store was opened: refused from the next use on.
    const std::string directory = temp / "later";
    KeptStore store(directory, Environment::real());
    ASSERT_TRUE(store.usable()) << store.problem();
    ASSERT_TRUE(setAcl("-m u:nobody:rwx", directory));
    store.refresh();
    EXPECT_FALSE(store.usable());
    EXPECT_TRUE(store.unfit());

    // A directory the store makes drops what it inherits from its parent's
    // default ACL: it would be refused the moment it was made.
    ASSERT_EQ(::mkdir((temp / "parent").c_str(), 0700), 0);
    ASSERT_TRUE(setAcl("-d -m u:nobody:rwx", temp / "parent"));
    KeptStore made(temp / "parent/kept", Environment::real());
    EXPECT_TRUE(made.usable()) << made.problem();
    EXPECT_EQ(modeOf(temp / "parent/kept"), 0700u);
    EXPECT_TRUE(made.save(KeptRecord{"version", "C", "n", "QUJD"}));
    EXPECT_TRUE(KeptStore(temp / "parent/kept", Environment::real()).usable()) << "and when opened again";
}

TEST(KeptStore, ADirectoryMovedAwayOrReplacedIsLookedAtAgain) {
    const TempDir temp;
    const std::string directory = temp / "kept";
    KeptStore store(directory, Environment::real());
    ASSERT_TRUE(store.usable());
    ASSERT_EQ(::rename(directory.c_str(), (temp / "moved").c_str()), 0);
    writeFile(directory, "a file now");
    store.refresh();
    EXPECT_FALSE(store.usable());
    EXPECT_TRUE(store.unfit());
    EXPECT_EQ(store.problem(), "not a directory (or a symbolic link)");
    // Put right: used again.
    ASSERT_EQ(::unlink(directory.c_str()), 0);
    store.refresh();
    EXPECT_TRUE(store.usable()) << store.problem();
    EXPECT_TRUE(store.save(KeptRecord{"version", "C", "n", "QUJD"}));
    EXPECT_EQ(::access((temp / "kept/version.kept").c_str(), F_OK), 0);
}

TEST(KeptStore, AFileThatCannotBeReplacedCostsOnlyTheKeptFile) {
    const TempDir temp;
    KeptStore store(temp.path(), Environment::real());
    ASSERT_TRUE(store.usable());
    // A directory (not empty) where the file would go: the rename fails,
    // for root too, and the temporary is cleared away.
    ASSERT_EQ(::mkdir((temp / "version.kept").c_str(), 0700), 0);
    writeFile(temp / "version.kept/inside", "x");
    const Result<Done> saved = store.save(KeptRecord{"version", "C", "n", "QUJD"});
    EXPECT_FALSE(saved);
    EXPECT_EQ(saved.error().rfind("cannot replace version.kept: ", 0), 0u) << saved.error();
    EXPECT_FALSE(store.load("version").has_value());
    EXPECT_EQ(std::system(("test $(ls -A '" + temp.path() + "' | wc -l) -eq 1").c_str()), 0);
}

TEST(KeptStore, FilesThatAreNotItsOwnAreNotRead) {
    const TempDir temp;
    KeptStore store(temp.path(), Environment::real());
    const KeptRecord record{"version", "C0DE", "nonce", "QUJD"};
    const std::string good = KeptStore::format(record);
    constexpr const char* kDamaged = "version.kept is not in the kept form (damaged)";
    const struct {
        const char* why;
        std::function<void()> plant;
        std::string said;  // why it is not used; empty: it is
    } rows[] = {
        {"the kept form", [&] { writeFile(temp / "version.kept", good); }, ""},
        {"too large",
         [&] {
             writeFile(temp / "version.kept", KeptStore::format(KeptRecord{"version", "C0DE", "nonce",
                                                                           std::string(KeptStore::kMaxFileSize, 'A')}));
         },
         "version.kept is larger than 262144 bytes"},
        {"a symbolic link to a good file",
         [&] {
             writeFile(temp / "elsewhere", good);
             ::unlink((temp / "version.kept").c_str());
             ASSERT_EQ(::symlink((temp / "elsewhere").c_str(), (temp / "version.kept").c_str()), 0);
         },
         "version.kept is a symbolic link"},
        {"a directory", [&] { ASSERT_EQ(::mkdir((temp / "version.kept").c_str(), 0700), 0); },
         "version.kept is not a regular file"},
        {"another version of the form",
         [&] { writeFile(temp / "version.kept", "appcheck kept answer 2" + good.substr(22)); }, kDamaged},
        {"a field missing", [&] { writeFile(temp / "version.kept", good.substr(0, good.find("nonce"))); }, kDamaged},
        {"no final line feed", [&] { writeFile(temp / "version.kept", good.substr(0, good.size() - 1)); }, kDamaged},
        {"something after it", [&] { writeFile(temp / "version.kept", good + "more\n"); }, kDamaged},
        {"a body that is no Base64",
         [&] { writeFile(temp / "version.kept", good.substr(0, good.size() - 5) + "D\x01D\n"); }, kDamaged},
        {"another query's file",
         [&] {
             writeFile(temp / "version.kept", KeptStore::format(KeptRecord{"announcement", "C0DE", "nonce", "QUJD"}));
         },
         "version.kept holds the answer to another query"},
    };
    for (const auto& row : rows) {
        ::unlink((temp / "version.kept").c_str());
        ::rmdir((temp / "version.kept").c_str());
        row.plant();
        const Result<std::optional<KeptRecord>> loaded = store.load("version");
        EXPECT_EQ(loaded.value_or(std::nullopt).has_value(), row.said.empty()) << row.why;
        EXPECT_EQ(loaded.error(), row.said) << row.why;
    }
    // None kept yet is no trouble.
    ::unlink((temp / "version.kept").c_str());
    EXPECT_EQ(store.load("version"), std::nullopt);
}

TEST(KeptStore, TheKeptPauseReadsBackAndADamagedOneIsIgnored) {
    const TempDir temp;
    KeptStore store(temp.path(), Environment::real());
    EXPECT_EQ(store.loadPace(), std::nullopt);
    pacing::State state;
    state.notBefore = 1234567890123;
    state.failures = 7;
    state.serviceAskedPause = true;
    const KeptStore::PaceUpdate after = store.updatePace(
        pacing::State(), [&](pacing::State& s) { s = state; }, nullptr, kNoDeadline);
    EXPECT_EQ(after.state, state);
    EXPECT_EQ(after.notKept, "");
    EXPECT_EQ(store.loadPace(), state);
    EXPECT_EQ(modeOf(temp / "pace"), 0600u);

    const std::string good = readFile(temp / "pace");
    for (const std::string& damaged :
         {good.substr(0, good.size() - 3), std::string("garbage"), good + "x\n", std::string(),
          std::string("appcheck pace 1\nnot_before -5\nfailures 1\nservice_asked 0\n"),
          std::string("appcheck pace 1\nnot_before 5\nfailures 99999999999\nservice_asked 0\n"),
          std::string("appcheck pace 1\nnot_before 5\nfailures 1\nservice_asked 2\n")}) {
        writeFile(temp / "pace", damaged);
        const Result<std::optional<pacing::State>> loaded = store.loadPace();
        EXPECT_FALSE(loaded.has_value()) << damaged;
        EXPECT_EQ(loaded.error(), "pace is not in the kept form (damaged)");
        // An update starts over from the default state.
        const KeptStore::PaceUpdate next = store.updatePace(
            pacing::State(), [](pacing::State& s) { ++s.failures; }, nullptr, kNoDeadline);
        EXPECT_EQ(next.state.failures, 1u) << damaged;
    }
}

// --- two processes at once -------------------------------------------------

// The record a writer writes on its i-th round: a body made from the nonce,
// large enough that a torn write would show.
KeptRecord roundRecord(char writer, int round) {
    std::string nonce = std::string(1, writer) + std::to_string(round);
    std::string body;
    body.reserve(60000);
    while (body.size() < 60000) body += nonce;
    return KeptRecord{"version", "C0DE", nonce, body};
}

TEST(KeptStore, TwoWritersAndAReaderAtOnceLoseNothingAndNeverSeeAPart) {
    const TempDir temp;
    constexpr int kRounds = 150;
    std::vector<pid_t> writers;
    for (const char writer : {'a', 'b'}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            KeptStore store(temp.path(), Environment::real());
            bool ok = store.usable();
            for (int round = 0; round < kRounds && ok; ++round) {
                ok = store.save(roundRecord(writer, round)).has_value();
                store.updatePace(
                    pacing::State(), [](pacing::State& s) { ++s.failures; }, nullptr, kNoDeadline);
            }
            ::_exit(ok ? 0 : 1);
        }
        writers.push_back(pid);
    }

    KeptStore reader(temp.path(), Environment::real());
    ASSERT_TRUE(reader.usable()) << reader.problem();
    int seen = 0;
    std::vector<int> statuses(writers.size(), -1);
    std::size_t running = writers.size();
    // Bounded: the writers finish their rounds; the reader stops with them.
    for (int i = 0; i < 100000 && running > 0; ++i) {
        // Renamed into place whole: a reader never finds a file it refuses.
        const Result<std::optional<KeptRecord>> loaded = reader.load("version");
        ASSERT_TRUE(loaded) << loaded.error();
        if (const std::optional<KeptRecord>& record = *loaded) {
            ++seen;
            ASSERT_FALSE(record->nonce.empty());
            const int round = std::atoi(record->nonce.c_str() + 1);
            ASSERT_EQ(*record, roundRecord(record->nonce[0], round)) << "a torn or mixed file";
        }
        const Result<std::optional<pacing::State>> pace = reader.loadPace();
        ASSERT_TRUE(pace) << pace.error();
        for (std::size_t w = 0; w < writers.size(); ++w) {
            if (statuses[w] == -1 && ::waitpid(writers[w], &statuses[w], WNOHANG) == writers[w]) --running;
        }
    }
    for (std::size_t w = 0; w < writers.size(); ++w) {
        if (statuses[w] == -1) ::waitpid(writers[w], &statuses[w], 0);
        EXPECT_TRUE(WIFEXITED(statuses[w]) && WEXITSTATUS(statuses[w]) == 0) << "writer " << w;
    }
    EXPECT_GT(seen, 0);
    // Every update of the pause counted, from both processes.
    const std::optional<pacing::State> pace = reader.loadPace().value_or(std::nullopt);
    ASSERT_TRUE(pace.has_value());
    EXPECT_EQ(pace->failures, 2u * kRounds);
    // The last record is whole, and no temporary is left behind.
    ASSERT_TRUE(reader.load("version").value_or(std::nullopt).has_value());
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + temp.path() + "' | grep '^\\.')\"").c_str()), 0);
}

}  // namespace
}  // namespace appcheck
