#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "appcheck/export.h"

namespace appcheck {

/// What a client needs to reach and trust one application service. An
/// application fills one at run time (from its own configuration, or values
/// fixed when it was built) and makes a Client from it. Passed by value
/// across the library's edge: a member added or changed here is a new major
/// version (appcheck/version.h).
struct Settings {
    std::string baseUrl;              ///< "http[s]://host[:port]", no trailing slash
    std::string appKey;               ///< 32 lowercase hex characters; signs requests, never sent
    std::string publicKey;            ///< PEM SubjectPublicKeyInfo of the service's RSA key
    std::string versionApiCode;       ///< 16 uppercase hex characters
    std::string announcementApiCode;  ///< 16 uppercase hex characters
    std::string currentVersion;       ///< the application's own version
    /// TLS trust for https:// base URLs. caCertificates: PEM text of the only
    /// trusted CA certificates; empty means the platform's store.
    std::string caCertificates;
    /// pinnedKeys: `"sha256//<base64>"` hashes of the server's
    /// SubjectPublicKeyInfo separated by ";"; empty means no pinning.
    std::string pinnedKeys;
    /// One deadline for each exchange: resolving, connecting, the TLS
    /// handshake, sending and every receive. 0 means the default, 30 s (as
    /// timeout_ms 0 in C); any positive value is taken, one too large for
    /// the clock meaning no deadline; a negative one is refused.
    std::chrono::milliseconds timeout{30000};
    /// A forward proxy for every exchange, "http://[user:password@]host[:port]"
    /// (port 1080 when left out, as curl; user and password percent-encoded,
    /// sent as Basic Proxy-Authorization). http:// base URLs go to it in the
    /// absolute form; https:// ones through a CONNECT tunnel, in which TLS
    /// runs with the service itself. Empty: straight to the service.
    std::string proxy;

    /// Kept answers and the service's pace. All off by default: a client
    /// then touches no file and contacts the service on every call.
    ///
    /// A directory (made, owner-only, when missing) where the last verified
    /// answer of each query is kept, as the service sealed it. When a later
    /// call fails on the way (no route, refused, timeout, TLS, a non-2xx
    /// answer that does not open, Throttled), the result carries that answer,
    /// read back and checked again, marked kept, with its age. With pacing,
    /// the pause is kept there too, for every process using the directory.
    /// The service key vouches for a kept answer's body (code, msg, time and
    /// the nonce of the request that fetched it); which query it answers
    /// rests on the directory's privacy: a directory that is a file or a
    /// symbolic link, another user's, writable by others or whose access ACL
    /// names another user or group is refused when the client is made (and
    /// not used once it turns so later). What went wrong with it in a call is
    /// in CheckResult::keptProblem and the trace.
    std::string keptAnswersDirectory;
    /// The oldest kept answer handed back, by the service's signed time.
    std::chrono::seconds keptAnswerMaxAge{std::chrono::hours(24)};
    /// Obey the service's pace: a 429 or 503 with Retry-After (seconds or an
    /// HTTP date, at most one hour) with a random spread on top (at most
    /// backoffBase), and, after the service's or the network's failures or
    /// Stale answers, a backoff: a quick second chance 5 to 15 s after a
    /// failure on the way within half a check-in interval of a success;
    /// else a first wait of one check-in interval (the client's usual next
    /// check-in) when it had a verified answer, or a random one within
    /// backoffCap when it had none; each later one the whole window,
    /// doubled per failure up to backoffCap; a success ends it. The device's own
    /// configuration or fault (a proxy's 407, a certificate that does not
    /// verify on this device, descriptors running out, a call that lost its
    /// time waiting in line, a cancel) feeds no backoff. A call inside the
    /// pause returns Throttled at once, without contact.
    /// (docs/kept-answers.md: what one user sees, and the fleet this is made
    /// for; Client::setCheckInInterval and Client::requestRefresh.)
    bool pacing = false;
    /// pacing: the first backoff window, and the widest spread on top of a
    /// Retry-After. Left at 225 s with backoffCap at 300 s (the defaults),
    /// both follow the app's check-in interval (Client::setCheckInInterval),
    /// these being the 5-minute app's.
    std::chrono::milliseconds backoffBase{std::chrono::seconds(225)};
    /// pacing: the widest backoff window; no wait after failures is longer.
    std::chrono::milliseconds backoffCap{std::chrono::seconds(300)};
    /// Within this interval after the kept answer was made (by its signed
    /// time), a call returns it as Verified and kept without contacting the
    /// service. Needs keptAnswersDirectory. 0: every call contacts it.
    std::chrono::seconds minInterval{0};
};

/// Settings that break a rule, found when a Client is made. setting() names
/// the Settings member ("baseUrl", "appKey", ...); rule() says in English
/// what it must be and why this value is not (quoting at most the first 64
/// bytes of it). what() is "setting: rule".
///
/// The rules, which the build's configure step applies to the built-in
/// settings too: baseUrl is http:// or https:// (any case), a host (a name
/// of at most 253 bytes in labels of at most 63 letters, digits, '-' or '_';
/// an IPv4 address; or a bracketed IPv6 address) and an optional port
/// 1-65535, nothing else: no userinfo, path, query, fragment or trailing
/// slash. appKey is 32 lowercase hexadecimal characters. versionApiCode and
/// announcementApiCode are 16 uppercase hexadecimal characters each, and
/// differ. currentVersion is 1 to 64 bytes with no control byte, '"' or '\'.
/// publicKey is one PEM block, BEGIN PUBLIC KEY (SubjectPublicKeyInfo) or
/// BEGIN RSA PUBLIC KEY (PKCS #1), holding an RSA key with a modulus of
/// 1024 to 16384 bits and an odd public exponent of at least 65537, below the
/// modulus and of at most 64 bits with a modulus over 3072 bits (beyond
/// these, OpenSSL will not use the key).
/// caCertificates, when not empty, holds at least one PEM certificate, every
/// certificate block readable, and no private key. pinnedKeys, when not
/// empty, is "sha256//" and the Base64 of a 32-byte hash (43 characters and
/// "="), several separated by ";" with no spaces or empty entries. timeout
/// is 0 (30 s) or positive. keptAnswersDirectory has at most 4095 bytes and
/// no NUL, and when it exists it is a directory of this user's that no one
/// else may write and whose access ACL names no other user or group (checked
/// when a Client is made, not by the configure step). keptAnswerMaxAge is from 1 s to 366 days. backoffBase is
/// positive, backoffCap from backoffBase to one day. minInterval is 0, or
/// positive with a keptAnswersDirectory and at most keptAnswerMaxAge.
class APPCHECK_API InvalidSettings : public std::invalid_argument {
public:
    /// Made by the library, naming the setting and the rule it breaks.
    InvalidSettings(std::string setting, std::string rule);
    /// The Settings member at fault ("baseUrl", "appKey", ...).
    const std::string& setting() const noexcept { return setting_; }
    /// What the setting must be and why this value is not, in English.
    const std::string& rule() const noexcept { return rule_; }

private:
    std::string setting_;
    std::string rule_;
};

/// The first setting that breaks its rule, in the order of the members
/// above; nullopt when every one keeps it. What keptAnswersDirectory names
/// on disk is not looked at here: only making a Client does that. Throws nothing but
/// std::bad_alloc, and copies no setting: a huge one costs one pass over it.
APPCHECK_API std::optional<InvalidSettings> findSettingProblem(const Settings& settings);

}  // namespace appcheck
