#pragma once

// The directory where a client keeps, per query, the last answer that passed
// every check, and the pause the service's pace imposes. What is kept is the
// answer exactly as the service sealed it, with the nonce of the request it
// answered: read back, it is opened and checked again like a fresh one, so
// the files are never trusted for anything the service key does not vouch
// for. The store only keeps the files whole and private:
//
// - the directory is made (0700) when missing; one that is a symbolic link,
//   not owned by this user, or writable by others (or by a group other than
//   the user's own) is refused;
// - files are written to a temporary name in the same directory, flushed
//   with fsync, renamed over the old one and the directory flushed too, so a
//   reader sees the old file or the new one, never a part, and a crash keeps
//   one of them; they are created 0600 and opened without following links;
// - every file is bounded in size on write and on read;
// - temporaries that a writer which died mid-write left behind are removed
//   when a store is opened, once they are old enough that no live writer
//   can still own them;
// - any failure costs the kept answer (or the kept pause), never the call.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/cancel.h"
#include "http/unique_fd.h"
#include "service/pacing.h"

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
    // be used, gives a store that keeps nothing; problem() says why.
    explicit KeptStore(const std::string& directory);

    bool usable() const { return directory_.valid(); }
    const std::string& problem() const { return problem_; }

    // Replaces the kept answer of record.query. False when it could not be
    // written whole (nothing changed then).
    bool save(const KeptRecord& record);
    // The kept answer of query as its file holds it; nullopt when there is
    // none or its file is unsafe, too large or not in the kept form.
    std::optional<KeptRecord> load(std::string_view query) const;

    // The kept pause; nullopt when there is none or its file is damaged.
    std::optional<pacing::State> loadPace() const;
    // Applies update to the kept pause (the default state when none) and
    // keeps the result, under a lock, so that two processes updating it at
    // once both count. Returns the state after update (the one given in
    // memory when the lock or the write failed: the call goes on either way).
    // A cancel through cancel (which may be null) ends the wait for the lock.
    template <typename Update>
    pacing::State updatePace(const pacing::State& inMemory, Update update, const CancelSignal* cancel = nullptr) {
        const auto locked = lock(cancel);
        pacing::State state = locked.valid() ? loadPace().value_or(pacing::State()) : inMemory;
        update(state);
        if (locked.valid()) savePace(state);
        return state;
    }

    // The kept form of a record, and its reading (exposed for the tests).
    static std::string format(const KeptRecord& record);
    static std::optional<KeptRecord> parse(std::string_view text);
    static std::string formatPace(const pacing::State& state);
    static std::optional<pacing::State> parsePace(std::string_view text);

    // The file name a query is kept under.
    static std::string fileName(std::string_view query);

private:
    bool savePace(const pacing::State& state);
    // An exclusive lock on the directory's lock file, or an empty owner when
    // it could not be had within a short, bounded wait or the call was
    // cancelled meanwhile.
    UniqueFd lock(const CancelSignal* cancel) const;
    // Removes the stale temporaries of writers that are gone.
    void sweepTemporaries();
    bool writeWhole(const std::string& name, const std::string& contents);
    std::optional<std::string> readWhole(const std::string& name) const;

    std::string problem_;  // before directory_: opening it may set the reason
    UniqueFd directory_;
};

}  // namespace appcheck
