/*
 * Turns the text of an HTTP date into milliseconds since the epoch with integer arithmetic alone,
 * using no locale or time zone. parseHttpDate offers the text to one reader per form, each walking
 * it with its own Cursor and accepting it only if it matches to the end. The first to succeed
 * leaves its fields in a DateTime, which valid checks against the calendar before millisOf
 * converts it. yearOf supplies the current year that the two-digit form needs.
 */
#include "http/http_date.h"

#include <array>
#include <cstddef>

namespace appcheck {
namespace {

using Millis = std::int64_t;

constexpr Millis kMillisPerSecond = 1000;
constexpr Millis kSecondsPerDay = 86400;
constexpr Millis kMillisPerDay = kSecondsPerDay * kMillisPerSecond;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March here, so January and February belong to the year before and a
    // leap day comes last, shifting no other month.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // 6 November is month 8 counted from March: (153 * 8 + 2) / 5 = 245, plus 6 - 1 gives day 250.
    // The -3 wraps as unsigned, and the addition wraps it back.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// A small reader over the field value; every step fails cleanly at the end.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    // Moves only on a match, so a caller can try another literal from the same place. pos_
    // therefore never passes the end, where substr would throw.
    bool literal(std::string_view expected) {
        if (text_.substr(pos_, expected.size()) != expected) return false;
        pos_ += expected.size();
        return true;
    }
    // Exactly count digits.
    bool digits(std::size_t count, unsigned& out) {
        out = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // A failure here may leave some digits consumed; the readers give up on the text then,
            // so nothing is rewound.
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
    // The weekday must be a known name but is not compared with the date. "Sunday, ..." matches
    // "Sun" and then fails at ", ", which leaves it to readRfc850.
    if (!(in.oneOf(kDays, index) && in.literal(", ") && in.digits(2, at.day) && in.literal(" ") &&
          in.oneOf(kMonths, at.month) && in.literal(" ") && in.digits(4, year) && in.literal(" ") &&
          readClock(in, at) && in.literal(" GMT") && in.atEnd())) {
        return false;
    }
    at.year = year;
    // oneOf gave an index from 0; DateTime counts months from 1.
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
    // With 2024 as the current year, 94 first becomes 2094, which is past 2074, so it ends as
    // 1994; 30 stays 2030.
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
    // A day below 10 is padded with a second space ("Nov  6"), so one digit follows it; otherwise
    // two digits must.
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
    // Needs a month from 1 to 12, which a reader that succeeded guarantees. The table holds a leap
    // year's lengths, so February drops to 28 in other years: 2000 keeps 29, 1900 does not.
    const unsigned maxDay = at.month == 2 && !leap ? 28 : kDaysIn[at.month - 1];
    // 60: a leap second (RFC 5322 allows it); it reads as the next second.
    return at.day >= 1 && at.day <= maxDay && at.hour <= 23 && at.minute <= 59 && at.second <= 60;
}

Millis millisOf(const DateTime& at) {
    const std::int64_t days = daysFromCivil(at.year, at.month, at.day);
    // 08:49:37 gives 31777. 23:59:60 gives 86400, which is midnight of the next day.
    const std::int64_t seconds = ((static_cast<std::int64_t>(at.hour) * 60 + at.minute) * 60) + at.second;
    return days * kMillisPerDay + seconds * kMillisPerSecond;
}

std::int64_t yearOf(Millis now) {
    // Civil year of a day count (inverse of daysFromCivil, year only).
    const std::int64_t z = (now >= 0 ? now : now - (kMillisPerDay - 1)) / kMillisPerDay + 719468;
    // Rounds down for negative values too, as the day count above does: a now of -1 is day -1, in
    // 1969, not day 0.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(z - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

std::optional<std::int64_t> parseHttpDate(std::string_view text, std::int64_t now) {
    DateTime at;
    // A failed reader may leave fields half filled, which is harmless because a successful one
    // sets them all. yearOf runs only when the first form did not match.
    if (!readImfFixdate(text, at) && !readRfc850(text, at, yearOf(now)) && !readAsctime(text, at)) {
        return std::nullopt;
    }
    if (!valid(at)) return std::nullopt;
    return millisOf(at);
}

}  // namespace appcheck
