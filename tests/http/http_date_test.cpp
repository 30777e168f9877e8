// HTTP dates in their three forms, and every date that does not exist or is
// not written as the forms say.

#include "http/http_date.h"

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

namespace appcheck {
namespace {

constexpr std::int64_t kSecond = 1000;
// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t kNov6 = 784111777 * kSecond;

TEST(HttpDate, EveryFormAndEveryRefusal) {
    const struct {
        const char* text;
        std::optional<std::int64_t> at;
    } rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6},                // IMF-fixdate
        {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6},               // RFC 850
        {"Sun Nov  6 08:49:37 1994", kNov6},                     // asctime, one-digit day
        {"Sun Nov 06 08:49:37 1994", kNov6},                     // asctime, two digits
        {"Thu, 29 Feb 1996 00:00:00 GMT", 825552000 * kSecond},  // a leap day exists
        {"Sat, 01 Jan 2000 00:00:60 GMT", 946684860 * kSecond},  // a leap second reads as the next
        {"Wed, 29 Feb 1995 00:00:00 GMT", std::nullopt},         // this one does not
        {"Mon, 29 Feb 1900 00:00:00 GMT", std::nullopt},         // nor this (a century)
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},   // only GMT
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},    // IMF-fixdate has two-digit days
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},   // names are case-sensitive
        {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // the date alone
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
        {"", std::nullopt},
        {"120", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parseHttpDate(row.text, kNov6), row.at) << row.text;
    }
}

TEST(HttpDate, TwoDigitYearsLieWithinFiftyYearsAhead) {
    // 2026-01-01 00:00:00 GMT
    const std::int64_t in2026 = 1767225600 * kSecond;
    EXPECT_EQ(parseHttpDate("Thursday, 01-Jan-26 00:00:30 GMT", in2026), in2026 + 30 * kSecond);
    // "77" would be 2077, more than 50 years ahead: it is 1977; "76" is
    // 2076, exactly 50 years ahead.
    EXPECT_EQ(parseHttpDate("Saturday, 01-Jan-77 00:00:30 GMT", in2026), 220924830 * kSecond);
    EXPECT_EQ(parseHttpDate("Wednesday, 01-Jan-76 00:00:30 GMT", in2026), 3345062430 * kSecond);
}

}  // namespace
}  // namespace appcheck
