#include "service/memory/pacing.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <string>

namespace appcheck::pacing {
namespace {

constexpr Millis kMillisPerSecond = 1000;
constexpr Millis kSecondsPerDay = 86400;
constexpr Millis kMillisPerDay = kSecondsPerDay * kMillisPerSecond;

// a + b for non-negative values, saturating.
Millis add(Millis a, Millis b) {
    Millis sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<Millis>::max();
    return sum;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// A small reader over the field value; every step fails cleanly at the end.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool literal(std::string_view expected) {
        if (text_.substr(pos_, expected.size()) != expected) return false;
        pos_ += expected.size();
        return true;
    }
    // Exactly count digits.
    bool digits(std::size_t count, unsigned& out) {
        out = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
            out = out * 10 + static_cast<unsigned>(text_[pos_++] - '0');
        }
        return true;
    }
    // One of names, by its index.
    template <std::size_t N>
    bool oneOf(const std::array<std::string_view, N>& names, unsigned& index) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                index = static_cast<unsigned>(i);
                return true;
            }
        }
        return false;
    }
    bool atEnd() const { return pos_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct DateTime {
    std::int64_t year = 0;
    unsigned month = 0;  // 1-12
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
};

bool readClock(Cursor& in, DateTime& at) {
    return in.digits(2, at.hour) && in.literal(":") && in.digits(2, at.minute) && in.literal(":") &&
           in.digits(2, at.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool readImfFixdate(std::string_view text, DateTime& at) {
    Cursor in(text);
    unsigned index = 0;
    unsigned year = 0;
    if (!(in.oneOf(kDays, index) && in.literal(", ") && in.digits(2, at.day) && in.literal(" ") &&
          in.oneOf(kMonths, at.month) && in.literal(" ") && in.digits(4, year) && in.literal(" ") &&
          readClock(in, at) && in.literal(" GMT") && in.atEnd())) {
        return false;
    }
    at.year = year;
    at.month += 1;
    return true;
}

// "Sunday, 06-Nov-94 08:49:37 GMT": a two-digit year that would lie more
// than 50 years ahead is in the past century (RFC 9110, 5.6.7); relative to
// now, which is what a recipient has.
bool readRfc850(std::string_view text, DateTime& at, std::int64_t currentYear) {
    Cursor in(text);
    unsigned index = 0;
    unsigned year = 0;
    if (!(in.oneOf(kLongDays, index) && in.literal(", ") && in.digits(2, at.day) && in.literal("-") &&
          in.oneOf(kMonths, at.month) && in.literal("-") && in.digits(2, year) && in.literal(" ") &&
          readClock(in, at) && in.literal(" GMT") && in.atEnd())) {
        return false;
    }
    const std::int64_t century = currentYear - currentYear % 100;
    at.year = century + year;
    if (at.year > currentYear + 50) at.year -= 100;
    at.month += 1;
    return true;
}

// "Sun Nov  6 08:49:37 1994"
bool readAsctime(std::string_view text, DateTime& at) {
    Cursor in(text);
    unsigned index = 0;
    unsigned year = 0;
    if (!(in.oneOf(kDays, index) && in.literal(" ") && in.oneOf(kMonths, at.month) && in.literal(" "))) return false;
    if (in.literal(" ")) {
        if (!in.digits(1, at.day)) return false;
    } else if (!in.digits(2, at.day)) {
        return false;
    }
    if (!(in.literal(" ") && readClock(in, at) && in.literal(" ") && in.digits(4, year) && in.atEnd())) return false;
    at.year = year;
    at.month += 1;
    return true;
}

bool valid(const DateTime& at) {
    static constexpr std::array<unsigned, 12> kDaysIn = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (at.year % 4 == 0 && at.year % 100 != 0) || at.year % 400 == 0;
    const unsigned maxDay = at.month == 2 && !leap ? 28 : kDaysIn[at.month - 1];
    // 60: a leap second (RFC 5322 allows it); it reads as the next second.
    return at.day >= 1 && at.day <= maxDay && at.hour <= 23 && at.minute <= 59 && at.second <= 60;
}

Millis millisOf(const DateTime& at) {
    const std::int64_t days = daysFromCivil(at.year, at.month, at.day);
    const std::int64_t seconds = ((static_cast<std::int64_t>(at.hour) * 60 + at.minute) * 60) + at.second;
    return days * kMillisPerDay + seconds * kMillisPerSecond;
}

std::int64_t yearOf(Millis now) {
    // Civil year of a day count (inverse of daysFromCivil, year only).
    const std::int64_t z = (now >= 0 ? now : now - (kMillisPerDay - 1)) / kMillisPerDay + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(z - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// A uniformly random point of [0, width]; width itself without jitter.
Millis spreadOver(const Settings& settings, Millis width, const Random& random) {
    if (!settings.jitter || width <= 0) return width;
    return static_cast<Millis>(random() % (static_cast<std::uint64_t>(width) + 1));
}

// The wait on top of a pause the service asked for, after the given number
// of consecutive failures. The first refusal may have turned away a whole
// fleet in the same second: a uniformly random point of the first window
// spreads it. A refusal after other failures meets a client that those
// draws already spread, coming back after a storm to a service that answers
// most: it comes back soon, but not at once, between 3/16 and 3/8 of the
// first window later.
Millis pauseSpread(const Settings& settings, std::uint32_t failures, const Random& random) {
    const Millis first = backoffWindow(settings, 1);
    if (failures <= 1) return spreadOver(settings, first, random);
    const Millis low = first * 3 / 16;
    return low + spreadOver(settings, first * 3 / 8 - low, random);
}

// The wait after the given number of consecutive failures on the way. The
// first: a uniformly random point from half the first window to one and a
// half (its end without jitter), which leaves each client at a random phase
// of the windows that follow; each later one waits its window whole, which
// keeps that phase. Failing clients so come back evenly over one window
// whenever the service recovers, never in step.
Millis waitAfter(const Settings& settings, std::uint32_t failures, const Random& random) {
    const Millis window = backoffWindow(settings, failures);
    if (failures > 1 || !settings.jitter) return window;
    return window / 2 + spreadOver(settings, window, random);
}

bool nonSuccessStatus(int status) { return status != 0 && (status < 200 || status > 299); }

}  // namespace

Decision decide(const State& state, const Settings& settings, Millis now, std::optional<Millis> lastSuccess) {
    // A kept answer younger than the minimum interval is the answer: the
    // service is not asked again so soon, pause or not.
    if (lastSuccess && settings.minInterval > 0 && now >= *lastSuccess - kMillisPerSecond * 30 &&
        now - *lastSuccess < settings.minInterval) {
        return Decision{Verdict::UseKept, 0, false};
    }
    if (now < state.notBefore) return Decision{Verdict::Throttled, state.notBefore - now, state.serviceAskedPause};
    return Decision{Verdict::Contact, 0, false};
}

Millis backoffWindow(const Settings& settings, std::uint32_t failures) {
    if (failures == 0 || settings.backoffBase <= 0) return 0;
    const Millis cap = std::max(settings.backoffCap, Millis{0});
    Millis window = settings.backoffBase;
    for (std::uint32_t i = 1; i < failures && window < cap; ++i) window = add(window, window);
    return std::min(window, cap);
}

void recordSuccess(State& state) { state = State(); }

void recordFailure(State& state, const Settings& settings, Millis now, const Random& random,
                   std::optional<Millis> retryAfter) {
    if (state.failures < std::numeric_limits<std::uint32_t>::max()) ++state.failures;
    Millis notBefore = 0;
    if (retryAfter) {
        const Millis pause = std::clamp(*retryAfter, Millis{0}, kMaxRetryAfter);
        notBefore = add(now, add(pause, pauseSpread(settings, state.failures, random)));
    } else {
        notBefore = add(now, waitAfter(settings, state.failures, random));
    }
    // A later failure never shortens a pause already granted to the service.
    if (notBefore >= state.notBefore || !state.serviceAskedPause) {
        state.notBefore = notBefore;
        state.serviceAskedPause = retryAfter.has_value();
    }
}

void recordServicePause(State& state, const Settings& settings, Millis now, const Random& random, Millis retryAfter) {
    const Millis pause = std::clamp(retryAfter, Millis{0}, kMaxRetryAfter);
    state.failures = 0;
    state.notBefore = add(now, add(pause, pauseSpread(settings, 1, random)));
    state.serviceAskedPause = true;
}

Millis shortestBackoff(const Settings& settings, std::uint32_t failures) {
    const Millis window = backoffWindow(settings, failures);
    return failures <= 1 && settings.jitter ? window / 2 : window;
}

Consequence consequenceOf(const CallReport& call, Millis now) {
    Consequence consequence;
    const int status = call.answered ? call.status : 0;
    if ((status == 429 || status == 503) && call.retryAfter) {
        consequence.asked = parseRetryAfter(*call.retryAfter, now);
    }
    if (call.outcome == Outcome::Verified) {
        // A genuine answer that asks for a pause: the service is
        // overloaded, however well it answered this time.
        consequence.change = consequence.asked ? Change::Pause : Change::Success;
        return consequence;
    }
    // A cancel is the caller's, neither the network's nor the service's.
    const bool cancelled = !call.answered && call.failure == TransportKind::Cancelled;
    const bool onTheWay = call.answered
                              ? nonSuccessStatus(status) && call.reached == Step::None &&
                                    (call.outcome == Outcome::Malformed || call.outcome == Outcome::RequestFailed)
                              : call.failure != TransportKind::None && !cancelled;
    // The service's fault too: it is overloaded or failing, whatever it
    // sent. And a local clock that is off makes every answer Stale until it
    // is put right: asking again at once only loads the service.
    const bool failure = onTheWay || status == 429 || status >= 500 || call.outcome == Outcome::Stale;
    consequence.change = failure ? Change::Failure : Change::None;
    consequence.keptBeside = onTheWay;
    // A backoff counts from the attempt, however long it took to fail: a
    // call that ran into its timeout comes back no later than one refused
    // at once. A pause counts from the answer that asked for it.
    if (failure && !consequence.asked && call.started) consequence.from = std::min(*call.started, now);
    return consequence;
}

void apply(State& state, const Settings& settings, const Consequence& consequence, Millis now, const Random& random) {
    switch (consequence.change) {
        case Change::None: break;
        case Change::Success: recordSuccess(state); break;
        case Change::Pause: recordServicePause(state, settings, now, random, *consequence.asked); break;
        case Change::Failure:
            recordFailure(state, settings, consequence.from.value_or(now), random, consequence.asked);
            break;
    }
}

Millis longestPause(const Settings& settings) {
    const Millis base = std::max(settings.backoffBase, Millis{0});
    return std::max({add(kMaxRetryAfter, base), add(base, base / 2), settings.backoffCap});
}

bool cutBack(State& state, const Settings& settings, Millis now) {
    const Millis latest = add(std::max(now, Millis{0}), longestPause(settings));
    if (state.notBefore <= latest) return false;
    state.notBefore = latest;
    return true;
}

std::optional<Millis> parseRetryAfter(std::string_view value, Millis now) {
    // Optional whitespace around a field value is not part of it.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;

    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Any number of digits: a huge one is simply the longest pause.
        Millis seconds = 0;
        for (const char c : value) {
            seconds = seconds * 10 + (c - '0');
            if (seconds > kMaxRetryAfter / kMillisPerSecond) return kMaxRetryAfter;
        }
        return seconds * kMillisPerSecond;
    }

    DateTime at;
    if (!readImfFixdate(value, at) && !readRfc850(value, at, yearOf(now)) && !readAsctime(value, at)) {
        return std::nullopt;
    }
    if (!valid(at)) return std::nullopt;
    const Millis when = millisOf(at);
    if (when <= now) return 0;
    return std::min(when - now, kMaxRetryAfter);
}

}  // namespace appcheck::pacing
