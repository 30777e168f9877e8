#include "service/kept_store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "primitives/nonce.h"

namespace appcheck {
namespace {

constexpr std::string_view kRecordHeader = "appcheck kept answer 1\n";
constexpr std::string_view kPaceHeader = "appcheck pace 1\n";
constexpr const char* kPaceFile = "pace";
constexpr const char* kLockFile = "lock";
// How long an update of the pause waits for another process's: the holder
// only reads and writes a few bytes, but its two fsync calls can take long
// on a busy device. Past this, the update is not kept (the call goes on).
constexpr std::chrono::seconds kLockWait{5};
constexpr int kLockPauseMillis = 1;
// A directory is swept of stale temporaries up to this many entries: a
// store holds three files, and a huge directory costs no call its time.
constexpr std::size_t kMaxSweptEntries = 1000;

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The directory as a descriptor, made 0700 when missing; an empty owner and
// the reason when it cannot be used.
UniqueFd openDirectory(const std::string& path, std::string& problem) {
    if (path.empty()) {
        problem = "no directory";
        return UniqueFd();
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = systemError("cannot make the directory");
        return UniqueFd();
    }
    // O_NOFOLLOW: a symbolic link in the last place is refused, not followed.
    UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) {
        problem = errno == ELOOP || errno == ENOTDIR ? "not a directory (or a symbolic link)"
                                                     : systemError("cannot open the directory");
        return UniqueFd();
    }
    struct stat status {};
    if (::fstat(directory.get(), &status) != 0) {
        problem = systemError("cannot read the directory's status");
        return UniqueFd();
    }
    if (status.st_uid != ::geteuid()) {
        problem = "the directory belongs to another user";
        return UniqueFd();
    }
    // Anyone who can write the directory can swap files: others never, a
    // group only when it is this user's own (as an app's data directory is).
    if ((status.st_mode & S_IWOTH) != 0 || ((status.st_mode & S_IWGRP) != 0 && status.st_gid != ::getegid())) {
        problem = "the directory is writable by other users";
        return UniqueFd();
    }
    return directory;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// "name value\n" at the front of text, for the given name; the value has no
// line feed. Advances text past the line.
std::optional<std::string_view> field(std::string_view& text, std::string_view name) {
    if (text.substr(0, name.size()) != name || text.size() <= name.size() || text[name.size()] != ' ') {
        return std::nullopt;
    }
    const std::size_t end = text.find('\n', name.size() + 1);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view value = text.substr(name.size() + 1, end - name.size() - 1);
    text.remove_prefix(end + 1);
    return value;
}

bool allOf(std::string_view text, bool (*allowed)(char)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), allowed);
}

bool isLowerWord(char c) { return c >= 'a' && c <= 'z'; }
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isBase64(char c) { return isAlnum(c) || c == '+' || c == '/' || c == '='; }
bool isPrintable(char c) { return c > ' ' && c < 0x7f; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::int64_t> readNumber(std::string_view text) {
    if (!allOf(text, isDigit) || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) value = value * 10 + (c - '0');
    return value;
}

// ".<name>.<pid>.<12 letters or digits>", as writeWhole names its temporaries.
bool isTemporaryName(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') return false;
    const std::size_t randomDot = name.rfind('.');
    if (randomDot == std::string_view::npos || name.size() - randomDot - 1 != 12 ||
        !allOf(name.substr(randomDot + 1), isAlnum)) {
        return false;
    }
    const std::size_t pidDot = name.rfind('.', randomDot - 1);
    return pidDot != std::string_view::npos && pidDot > 1 &&
           allOf(name.substr(pidDot + 1, randomDot - pidDot - 1), isDigit);
}

}  // namespace

KeptStore::KeptStore(const std::string& directory) : directory_(openDirectory(directory, problem_)) {
    if (usable()) sweepTemporaries();
}

void KeptStore::sweepTemporaries() {
    // A descriptor of its own: closedir closes what fdopendir was given.
    UniqueFd listed(::openat(directory_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listed.get()), &::closedir);
    if (!entries) return;
    listed.release();  // closedir closes it now
    const auto staleBefore = std::chrono::system_clock::now() - kStaleTemporaryAge;
    const auto staleSeconds = std::chrono::duration_cast<std::chrono::seconds>(staleBefore.time_since_epoch()).count();
    std::vector<std::string> stale;
    std::size_t seen = 0;
    while (const dirent* entry = ::readdir(entries.get())) {
        if (++seen > kMaxSweptEntries) break;
        if (!isTemporaryName(entry->d_name)) continue;
        struct stat status {};
        if (::fstatat(directory_.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_mtime < staleSeconds) {
            stale.emplace_back(entry->d_name);
        }
    }
    for (const std::string& name : stale) ::unlinkat(directory_.get(), name.c_str(), 0);
}

std::string KeptStore::fileName(std::string_view query) { return std::string(query) + ".kept"; }

std::string KeptStore::format(const KeptRecord& record) {
    std::string text(kRecordHeader);
    text += "query " + record.query + "\n";
    text += "code " + record.apiCode + "\n";
    text += "nonce " + record.nonce + "\n";
    text += "body " + record.body + "\n";
    return text;
}

std::optional<KeptRecord> KeptStore::parse(std::string_view text) {
    if (text.substr(0, kRecordHeader.size()) != kRecordHeader) return std::nullopt;
    text.remove_prefix(kRecordHeader.size());
    const auto query = field(text, "query");
    const auto code = field(text, "code");
    const auto nonce = field(text, "nonce");
    const auto body = field(text, "body");
    if (!query || !code || !nonce || !body || !text.empty()) return std::nullopt;
    if (!allOf(*query, isLowerWord) || !allOf(*code, isPrintable) || !allOf(*nonce, isAlnum) ||
        !allOf(*body, isBase64)) {
        return std::nullopt;
    }
    return KeptRecord{std::string(*query), std::string(*code), std::string(*nonce), std::string(*body)};
}

std::string KeptStore::formatPace(const pacing::State& state) {
    std::string text(kPaceHeader);
    text += "not_before " + std::to_string(std::max<pacing::Millis>(state.notBefore, 0)) + "\n";
    text += "failures " + std::to_string(state.failures) + "\n";
    text += std::string("service_asked ") + (state.serviceAskedPause ? "1" : "0") + "\n";
    return text;
}

std::optional<pacing::State> KeptStore::parsePace(std::string_view text) {
    if (text.substr(0, kPaceHeader.size()) != kPaceHeader) return std::nullopt;
    text.remove_prefix(kPaceHeader.size());
    const auto notBefore = field(text, "not_before");
    const auto failures = field(text, "failures");
    const auto asked = field(text, "service_asked");
    if (!notBefore || !failures || !asked || !text.empty()) return std::nullopt;
    const auto notBeforeValue = readNumber(*notBefore);
    const auto failuresValue = readNumber(*failures);
    if (!notBeforeValue || !failuresValue || *failuresValue > std::numeric_limits<std::uint32_t>::max() ||
        (*asked != "0" && *asked != "1")) {
        return std::nullopt;
    }
    pacing::State state;
    state.notBefore = *notBeforeValue;
    state.failures = static_cast<std::uint32_t>(*failuresValue);
    state.serviceAskedPause = *asked == "1";
    return state;
}

bool KeptStore::save(const KeptRecord& record) {
    if (!usable() || !allOf(record.query, isLowerWord)) return false;
    const std::string text = format(record);
    // What is written must read back as the same record, and fit.
    if (text.size() > kMaxFileSize || !(parse(text) == record)) return false;
    return writeWhole(fileName(record.query), text);
}

std::optional<KeptRecord> KeptStore::load(std::string_view query) const {
    if (!usable() || !allOf(query, isLowerWord)) return std::nullopt;
    const std::optional<std::string> text = readWhole(fileName(query));
    if (!text) return std::nullopt;
    std::optional<KeptRecord> record = parse(*text);
    if (!record || record->query != query) return std::nullopt;
    return record;
}

std::optional<pacing::State> KeptStore::loadPace() const {
    if (!usable()) return std::nullopt;
    const std::optional<std::string> text = readWhole(kPaceFile);
    if (!text) return std::nullopt;
    return parsePace(*text);
}

bool KeptStore::savePace(const pacing::State& state) { return usable() && writeWhole(kPaceFile, formatPace(state)); }

UniqueFd KeptStore::lock(const CancelSignal* cancel) const {
    if (!usable()) return UniqueFd();
    UniqueFd file(::openat(directory_.get(), kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return UniqueFd();
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return file;
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline ||
            cancelled(cancel)) {
            return UniqueFd();
        }
        // Sleeps a moment, or less when a cancel comes.
        pollfd wake{cancelDescriptor(cancel), POLLIN, 0};
        ::poll(&wake, 1, kLockPauseMillis);
    }
}

bool KeptStore::writeWhole(const std::string& name, const std::string& contents) {
    if (contents.size() > kMaxFileSize) return false;
    // A name of its own per writer: two processes never share a temporary.
    std::string temporary;
    try {
        temporary = "." + name + "." + std::to_string(::getpid()) + "." + randomString(std::string(), 12);
    } catch (const std::runtime_error&) {
        return false;
    }
    UniqueFd file(
        ::openat(directory_.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return false;
    // The umask may only take bits away; set exactly owner read and write.
    const bool written = ::fchmod(file.get(), 0600) == 0 && writeAll(file.get(), contents) && ::fsync(file.get()) == 0;
    const bool closed = ::close(file.release()) == 0;
    if (!written || !closed || ::renameat(directory_.get(), temporary.c_str(), directory_.get(), name.c_str()) != 0) {
        ::unlinkat(directory_.get(), temporary.c_str(), 0);
        return false;
    }
    // The rename itself is durable once the directory is.
    return ::fsync(directory_.get()) == 0;
}

std::optional<std::string> KeptStore::readWhole(const std::string& name) const {
    UniqueFd file(::openat(directory_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) return std::nullopt;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > kMaxFileSize) {
        return std::nullopt;
    }
    // One byte more than the file had: a file that grows while it is read is
    // being written in place, which this store never does, and is refused.
    const auto size = static_cast<std::size_t>(status.st_size);
    std::string text(size + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::read(file.get(), text.data() + filled, text.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > size) return std::nullopt;
    text.resize(filled);
    return text;
}

}  // namespace appcheck
