#pragma once

// The directory where a client keeps, per query, the last answer that passed
// every check, and the pause the service's pace imposes. What is kept is the
// answer exactly as the service sealed it, with the nonce of the request it
// answered: read back, it is opened and checked again like a fresh one. The
// service key vouches for the sealed body only: its code, msg and time, and
// the nonce of the request that fetched it (which the file's nonce line must
// match). Which query and endpoint a file answers (its name, its query and
// code lines) and the kept pause are not sealed: both answers have the same
// shape, so only the directory's privacy keeps a version answer from being
// handed back as the announcement. The store keeps the files whole and
// private:
//
// - the directory is made (0700) when missing, without the ACL it would
//   inherit; one that is a symbolic link or no directory, not owned by this
//   user, writable by others (or by a group other than the user's own), or
//   whose access ACL names any other user or group (or has a mask) is
//   refused, and said to be unfit: a client is not made with it; it is
//   looked at again before each use (refresh);
// - files are written to a temporary name in the same directory, flushed
//   with fsync, renamed over the old one and the directory flushed too, so a
//   reader sees the old file or the new one, never a part, and a crash keeps
//   one of them; they are created 0600 and opened without following links;
// - every file is bounded in size on write and on read;
// - temporaries that a writer which died mid-write left behind are removed
//   when a store is opened, once they are old enough that no live writer
//   can still own them;
// - any failure costs the kept answer (or the kept pause), never the call;
//   every operation that fails says why.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/cancel.h"
#include "http/unique_fd.h"
#include "primitives/environment.h"
#include "primitives/result.h"
#include "service/memory/pacing.h"

namespace appcheck {

// One kept answer.
struct KeptRecord {
    std::string query;    // "version" or "announcement": which question it answers
    std::string apiCode;  // the endpoint it came from
    std::string nonce;    // the request's nonce, which the answer must echo
    std::string body;     // the answer as received: Base64 of sealed blocks

    bool operator==(const KeptRecord& other) const {
        return query == other.query && apiCode == other.apiCode && nonce == other.nonce && body == other.body;
    }
};

class KeptStore {
public:
    // The largest file kept or read. An answer that would make a larger file
    // is not kept (the service's answers are a few hundred bytes).
    static constexpr std::size_t kMaxFileSize = 256 * 1024;
    // A writer holds its temporary for one write and two fsync calls; one
    // this old belongs to a writer that is gone.
    static constexpr std::chrono::minutes kStaleTemporaryAge{10};

    // Opens (or makes) directory. An empty name, or a directory that cannot
    // be used, gives a store that keeps nothing; problem() says why. The
    // clocks (the age of a temporary, the wait for the lock) and the random
    // names of temporaries are environment's, which must outlive the store.
    explicit KeptStore(std::string directory, Environment& environment);

    // Looks again: the directory held must still be the one at the path and
    // still fit (it may have been given to others since), or it is no longer
    // used; a path that names another directory now, or one that could not
    // be used before, is opened anew (made when missing). Before each use.
    void refresh();

    bool usable() const { return directory_.valid(); }
    const std::string& problem() const { return problem_; }
    // Not usable because of what the directory is (a file or a link,
    // another user's, others may write it or its ACL lets them in), as
    // opposed to one that could not be made or opened just now.
    bool unfit() const { return unfit_; }

    // Replaces the kept answer of record.query; the reason when it could not
    // be written whole (nothing changed then).
    Result<Done> save(const KeptRecord& record);
    // The kept answer of query as its file holds it, or none when nothing is
    // kept; the reason when its file is unsafe, unreadable, too large or not
    // in the kept form.
    Result<std::optional<KeptRecord>> load(std::string_view query) const;

    // The kept pause, or none when nothing is kept; the reason when its file
    // cannot be used.
    Result<std::optional<pacing::State>> loadPace() const;

    // What updatePace leaves: the state after the update, and why it was not
    // kept (empty when it was). The call goes on either way.
    struct PaceUpdate {
        pacing::State state;
        std::string notKept;
    };
    // Applies update to the kept pause (the default state when none or
    // damaged) and keeps the result, under a lock, so that two processes
    // updating it at once both count. When the lock cannot be had, update
    // applies to inMemory instead, and nothing is kept. The wait for the lock
    // ends at deadline, after a few seconds at most, or at a cancel through
    // cancel (which may be null).
    template <typename Update>
    PaceUpdate updatePace(const pacing::State& inMemory, Update update, const CancelSignal* cancel,
                          std::chrono::steady_clock::time_point deadline) {
        Result<UniqueFd> locked = lock(cancel, deadline);
        PaceUpdate after{inMemory, std::string()};
        if (locked) after.state = loadPace().value_or(std::nullopt).value_or(pacing::State());
        update(after.state);
        if (!locked) {
            after.notKept = locked.error();
        } else if (Result<Done> saved = savePace(after.state); !saved) {
            after.notKept = saved.error();
        }
        return after;
    }

    // The longest wait for another process's lock on the pause: the holder
    // only reads and writes a few bytes, but its two fsync calls can take
    // long on a busy device.
    static constexpr std::chrono::seconds kLockWait{5};

    // The kept form of a record, and its reading (exposed for the tests).
    static std::string format(const KeptRecord& record);
    static std::optional<KeptRecord> parse(std::string_view text);
    static std::string formatPace(const pacing::State& state);
    static std::optional<pacing::State> parsePace(std::string_view text);

    // The file name a query is kept under.
    static std::string fileName(std::string_view query);

private:
    Result<Done> savePace(const pacing::State& state);
    // An exclusive lock on the directory's lock file; the reason when it
    // could not be had before deadline (or kLockWait) or the call was
    // cancelled meanwhile.
    Result<UniqueFd> lock(const CancelSignal* cancel, std::chrono::steady_clock::time_point deadline) const;
    // Opens the directory at the path anew (made when missing), and sweeps it.
    void reopen();
    // Removes the stale temporaries of writers that are gone.
    void sweepTemporaries();
    // Writes name whole: a temporary, flushed, renamed over it; the reason
    // when it could not be (the old file stays then).
    Result<Done> writeWhole(const std::string& name, const std::string& contents);
    // The file's text, or none when it is missing; the reason when it cannot
    // be used.
    Result<std::optional<std::string>> readWhole(const std::string& name) const;

    Environment* environment_;
    std::string path_;
    std::string problem_;
    bool unfit_ = false;
    UniqueFd directory_;
};

}  // namespace appcheck
