#include "service/memory/kept_store.h"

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
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "primitives/ascii.h"
#include "primitives/nonce.h"

namespace appcheck {
namespace {

constexpr std::string_view kRecordHeader = "appcheck kept answer 1\n";
constexpr std::string_view kPaceHeader = "appcheck pace 1\n";
constexpr const char* kPaceFile = "pace";
constexpr const char* kLockFile = "lock";
constexpr int kLockPauseMillis = 1;
// A directory is swept of stale temporaries up to this many entries: a
// store holds three files, and a huge directory costs no call its time.
constexpr std::size_t kMaxSweptEntries = 1000;
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";
// Far more entries than any real access ACL has; a larger one is refused.
constexpr std::size_t kMaxAclBytes = 8192;

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::uint32_t littleEndian(const unsigned char* bytes, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = count; i > 0; --i) value = (value << 8) | bytes[i - 1];
    return value;
}

// Why the directory's access ACL lets someone other than its owner in,
// beyond what its mode shows; empty when it does not (no ACL, or one with
// the owner, group and others entries only). Any named user or group entry,
// or a mask (which only ever comes with them), counts whatever its
// permissions: the mode's group bits then show the mask, not the group, so
// "others may not write" can no longer be read from the mode. The extended
// attribute is read in its documented layout (<linux/posix_acl_xattr.h>).
std::string aclProblem(int directory) {
    const ssize_t size = ::fgetxattr(directory, kAccessAcl, nullptr, 0);
    if (size < 0) {
        // No ACL, or a file system without them: the mode says everything.
        if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return std::string();
        return systemError("cannot read the directory's access ACL");
    }
    if (static_cast<std::size_t>(size) > kMaxAclBytes) return "the directory has an access ACL too large to read";
    std::vector<unsigned char> acl(static_cast<std::size_t>(size));
    const ssize_t read = ::fgetxattr(directory, kAccessAcl, acl.data(), acl.size());
    if (read < 0) return systemError("cannot read the directory's access ACL");
    const auto length = static_cast<std::size_t>(read);
    constexpr std::size_t kHeader = sizeof(posix_acl_xattr_header);
    constexpr std::size_t kEntry = sizeof(posix_acl_xattr_entry);
    if (length < kHeader || (length - kHeader) % kEntry != 0 ||
        littleEndian(acl.data(), 4) != POSIX_ACL_XATTR_VERSION) {
        return "the directory has an access ACL in a form this client does not know";
    }
    for (std::size_t at = kHeader; at < length; at += kEntry) {
        const std::uint32_t tag = littleEndian(acl.data() + at, 2);
        if (tag == ACL_USER || tag == ACL_GROUP || tag == ACL_MASK) {
            return "the directory's access ACL grants other users or groups access";
        }
    }
    return std::string();
}

// Why a directory must not hold kept files, and whether that is because of
// what it is (unfit) rather than something that may pass; no reason when it
// may.
struct DirectoryProblem {
    std::string reason;
    bool unfit = false;
};

DirectoryProblem fitness(int directory) {
    struct stat status {};
    if (::fstat(directory, &status) != 0) return {systemError("cannot read the directory's status"), false};
    if (status.st_uid != ::geteuid()) return {"the directory belongs to another user", true};
    // Anyone who can write the directory can swap files: others never, a
    // group only when it is this user's own (as an app's data directory is).
    if ((status.st_mode & S_IWOTH) != 0 || ((status.st_mode & S_IWGRP) != 0 && status.st_gid != ::getegid())) {
        return {"the directory is writable by other users", true};
    }
    std::string acl = aclProblem(directory);
    const bool unfit = !acl.empty();
    return {std::move(acl), unfit};
}

// A directory this store made: it inherits the parent's default ACL, which
// would make it refused as soon as it is made. What it may hold is private.
void dropInheritedAcls(int directory) {
    ::fremovexattr(directory, kAccessAcl);
    ::fremovexattr(directory, kDefaultAcl);
}

// The directory as a descriptor, made 0700 when missing; none, and why,
// when it cannot be used.
struct OpenedDirectory {
    UniqueFd directory;
    DirectoryProblem problem;
};

OpenedDirectory openDirectory(const std::string& path) {
    if (path.empty()) return {UniqueFd(), {"no directory", false}};
    bool made = true;
    if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno != EEXIST) return {UniqueFd(), {systemError("cannot make the directory"), false}};
        made = false;
    }
    // O_NOFOLLOW: a symbolic link in the last place is refused, not followed.
    UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) {
        // A link or a file, or one this user may not open: another user's.
        const bool unfit = errno == ELOOP || errno == ENOTDIR || errno == EACCES || errno == EPERM;
        std::string reason = errno == ELOOP || errno == ENOTDIR ? "not a directory (or a symbolic link)"
                                                                : systemError("cannot open the directory");
        return {UniqueFd(), {std::move(reason), unfit}};
    }
    if (made) dropInheritedAcls(directory.get());
    DirectoryProblem problem = fitness(directory.get());
    if (!problem.reason.empty()) return {UniqueFd(), std::move(problem)};
    return {std::move(directory), {}};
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
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isBase64(char c) { return isAlnum(c) || c == '+' || c == '/' || c == '='; }
bool isPrintable(char c) { return c > ' ' && c < 0x7f; }
// At most 18 digits: far beyond any time or count kept, and within 64 bits.
std::optional<std::int64_t> readNumber(std::string_view text) {
    if (text.size() > 18) return std::nullopt;
    const std::optional<std::uint64_t> value = readDecimal(text, std::numeric_limits<std::int64_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::int64_t>(*value);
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

KeptStore::KeptStore(std::string directory, Environment& environment)
    : environment_(&environment), path_(std::move(directory)) {
    reopen();
}

void KeptStore::refresh() {
    if (path_.empty()) return;
    if (usable()) {
        struct stat atPath {};
        struct stat held {};
        if (::lstat(path_.c_str(), &atPath) == 0 && ::fstat(directory_.get(), &held) == 0 &&
            atPath.st_dev == held.st_dev && atPath.st_ino == held.st_ino) {
            DirectoryProblem problem = fitness(directory_.get());
            problem_ = std::move(problem.reason);
            unfit_ = problem.unfit;
            if (!problem_.empty()) directory_.reset();
            return;
        }
    }
    // Gone, replaced, or not usable before: opened anew, as when made.
    reopen();
}

void KeptStore::reopen() {
    OpenedDirectory opened = openDirectory(path_);
    directory_ = std::move(opened.directory);
    problem_ = std::move(opened.problem.reason);
    unfit_ = opened.problem.unfit;
    if (usable()) sweepTemporaries();
}

void KeptStore::sweepTemporaries() {
    // A descriptor of its own: closedir closes what fdopendir was given.
    UniqueFd listed(::openat(directory_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listed.get()), &::closedir);
    if (!entries) return;
    listed.release();  // closedir closes it now
    const std::int64_t staleSeconds =
        environment_->wallSeconds() - std::chrono::duration_cast<std::chrono::seconds>(kStaleTemporaryAge).count();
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
    // Written only when set, so that a file without them still reads as
    // it did before they existed.
    if (state.secondChance) text += "second_chance 1\n";
    if (state.refreshedAt > 0) text += "refreshed_at " + std::to_string(state.refreshedAt) + "\n";
    if (state.succeededAt > 0) text += "succeeded_at " + std::to_string(state.succeededAt) + "\n";
    if (state.probing) text += "probing 1\n";
    return text;
}

std::optional<pacing::State> KeptStore::parsePace(std::string_view text) {
    if (text.substr(0, kPaceHeader.size()) != kPaceHeader) return std::nullopt;
    text.remove_prefix(kPaceHeader.size());
    const auto notBefore = field(text, "not_before");
    const auto failures = field(text, "failures");
    const auto asked = field(text, "service_asked");
    const auto secondChance = field(text, "second_chance");
    const auto refreshedAt = field(text, "refreshed_at");
    const auto succeededAt = field(text, "succeeded_at");
    const auto probing = field(text, "probing");
    if (!notBefore || !failures || !asked || !text.empty()) return std::nullopt;
    if ((secondChance && *secondChance != "1") || (probing && *probing != "1")) return std::nullopt;
    const auto refreshedAtValue = refreshedAt ? readNumber(*refreshedAt) : std::optional<std::int64_t>(0);
    if (!refreshedAtValue) return std::nullopt;
    const auto succeededAtValue = succeededAt ? readNumber(*succeededAt) : std::optional<std::int64_t>(0);
    if (!succeededAtValue) return std::nullopt;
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
    state.secondChance = secondChance.has_value();
    state.refreshedAt = *refreshedAtValue;
    state.succeededAt = *succeededAtValue;
    state.probing = probing.has_value();
    return state;
}

Result<Done> KeptStore::save(const KeptRecord& record) {
    if (!usable()) return Failure{problem_};
    if (!allOf(record.query, isLowerWord)) return Failure{"no query name"};
    const std::string text = format(record);
    // What is written must read back as the same record, and fit.
    if (text.size() > kMaxFileSize) {
        return Failure{"the answer is too large to keep (" + std::to_string(text.size()) + " bytes)"};
    }
    if (!(parse(text) == record)) return Failure{"the answer does not fit the kept form"};
    return writeWhole(fileName(record.query), text);
}

Result<std::optional<KeptRecord>> KeptStore::load(std::string_view query) const {
    if (!usable()) return Failure{problem_};
    if (!allOf(query, isLowerWord)) return Failure{"no query name"};
    const Result<std::optional<std::string>> text = readWhole(fileName(query));
    if (!text) return Failure{text.error()};
    if (!*text) return std::optional<KeptRecord>();
    std::optional<KeptRecord> record = parse(**text);
    if (!record) return Failure{fileName(query) + " is not in the kept form (damaged)"};
    if (record->query != query) return Failure{fileName(query) + " holds the answer to another query"};
    return record;
}

Result<std::optional<pacing::State>> KeptStore::loadPace() const {
    if (!usable()) return Failure{problem_};
    const Result<std::optional<std::string>> text = readWhole(kPaceFile);
    if (!text) return Failure{text.error()};
    if (!*text) return std::optional<pacing::State>();
    std::optional<pacing::State> state = parsePace(**text);
    if (!state) return Failure{std::string(kPaceFile) + " is not in the kept form (damaged)"};
    return state;
}

Result<Done> KeptStore::savePace(const pacing::State& state) {
    if (!usable()) return Failure{problem_};
    return writeWhole(kPaceFile, formatPace(state));
}

Result<UniqueFd> KeptStore::lock(const CancelSignal* cancel, std::chrono::steady_clock::time_point deadline) const {
    if (!usable()) return Failure{problem_};
    UniqueFd file(::openat(directory_.get(), kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return Failure{systemError("cannot open the lock file")};
    const auto began = environment_->steadyNow();
    // deadline - began: time_point::max() less a moment still fits.
    const auto end = deadline - began > kLockWait ? began + kLockWait : deadline;
    for (;;) {
        if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return file;
        if (errno != EWOULDBLOCK && errno != EINTR) return Failure{systemError("cannot lock the lock file")};
        if (cancelled(cancel)) return Failure{"cancelled while waiting for the directory's lock"};
        const auto now = environment_->steadyNow();
        if (now >= end) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - began).count();
            return Failure{"another process holds the directory's lock (waited " + std::to_string(waited) + " ms" +
                           (end == deadline ? ", until the call's deadline)" : ")")};
        }
        // Sleeps a moment, or less when a cancel comes.
        pollfd wake{cancelDescriptor(cancel), POLLIN, 0};
        ::poll(&wake, 1, kLockPauseMillis);
    }
}

Result<Done> KeptStore::writeWhole(const std::string& name, const std::string& contents) {
    if (contents.size() > kMaxFileSize) {
        return Failure{name + " would be larger than " + std::to_string(kMaxFileSize) + " bytes"};
    }
    // A name of its own per writer: two processes never share a temporary.
    std::string temporary;
    try {
        temporary =
            "." + name + "." + std::to_string(::getpid()) + "." + randomString(std::string(), 12, *environment_);
    } catch (const std::runtime_error& failed) {
        return Failure{std::string("no random name for a temporary: ") + failed.what()};
    }
    UniqueFd file(
        ::openat(directory_.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return Failure{systemError("cannot make a temporary for " + name)};
    // The umask may only take bits away; set exactly owner read and write.
    std::string problem;
    if (::fchmod(file.get(), 0600) != 0 || !writeAll(file.get(), contents) || ::fsync(file.get()) != 0) {
        problem = systemError("cannot write " + name);
    }
    if (::close(file.release()) != 0 && problem.empty()) problem = systemError("cannot write " + name);
    if (problem.empty() && ::renameat(directory_.get(), temporary.c_str(), directory_.get(), name.c_str()) != 0) {
        problem = systemError("cannot replace " + name);
    }
    if (!problem.empty()) {
        ::unlinkat(directory_.get(), temporary.c_str(), 0);
        return Failure{problem};
    }
    // The rename itself is durable once the directory is.
    if (::fsync(directory_.get()) != 0) {
        return Failure{systemError("cannot flush the directory after replacing " + name)};
    }
    return Done{};
}

Result<std::optional<std::string>> KeptStore::readWhole(const std::string& name) const {
    UniqueFd file(::openat(directory_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        // None kept yet is no problem.
        if (errno == ENOENT) return std::optional<std::string>();
        return Failure{errno == ELOOP ? name + " is a symbolic link" : systemError("cannot open " + name)};
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return Failure{systemError("cannot read the status of " + name)};
    if (!S_ISREG(status.st_mode)) return Failure{name + " is not a regular file"};
    if (status.st_uid != ::geteuid()) return Failure{name + " belongs to another user"};
    if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > kMaxFileSize) {
        return Failure{name + " is larger than " + std::to_string(kMaxFileSize) + " bytes"};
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
            return Failure{systemError("cannot read " + name)};
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > size) return Failure{name + " grew while it was read"};
    text.resize(filled);
    return std::optional<std::string>(std::move(text));
}

}  // namespace appcheck
