// The Retry-After reader on arbitrary field values, against a "now" the
// input chooses. Whatever the value, the pause is bounded (0 to one hour); a
// value of digits is exactly that many seconds; whitespace around the value
// changes nothing; and a date, once read, is the same instant written again
// as an IMF-fixdate, one second later one second more.
//
// Input: bytes 0-5 give now (milliseconds since the epoch, up to about the
// year 10889); the rest is the field value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "service/memory/pacing.h"

namespace {

using appcheck::fuzz::require;
using appcheck::pacing::kMaxRetryAfter;
using appcheck::pacing::Millis;
using appcheck::pacing::parseRetryAfter;

constexpr std::size_t kNowBytes = 6;

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The seconds of a digit string, saturating at the longest pause.
Millis secondsOf(std::string_view digits) {
    Millis seconds = 0;
    for (const char c : digits) {
        seconds = seconds * 10 + (c - '0');
        if (seconds > kMaxRetryAfter / 1000) return kMaxRetryAfter;
    }
    return seconds * 1000;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" for a whole second since the epoch.
std::string imfFixdate(Millis at) {
    const std::time_t seconds = static_cast<std::time_t>(at / 1000);
    std::tm parts{};
    if (gmtime_r(&seconds, &parts) == nullptr) return std::string();
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kNowBytes) return 0;
    Millis now = 0;
    for (std::size_t i = 0; i < kNowBytes; ++i) now = now * 256 + data[i];
    const std::string_view value(reinterpret_cast<const char*>(data + kNowBytes), size - kNowBytes);

    const std::optional<Millis> pause = parseRetryAfter(value, now);
    if (!pause) {
        require(!allDigits(trimmed(value)), "a value of digits is always read");
        return 0;
    }
    require(*pause >= 0 && *pause <= kMaxRetryAfter, "a pause is from 0 to the longest allowed");
    require(parseRetryAfter(" \t" + std::string(value) + "\t ", now) == pause,
            "whitespace around the value changes nothing");

    const std::string_view text = trimmed(value);
    if (allDigits(text)) {
        require(*pause == secondsOf(text), "delay-seconds are that many seconds");
        return 0;
    }
    // A date strictly between now and the longest pause: its instant is
    // known to the second, so the same instant written anew reads the same.
    if (*pause == 0 || *pause == kMaxRetryAfter) return 0;
    const Millis at = now + *pause;
    require(at % 1000 == 0, "a date is a whole second");
    // IMF-fixdate has four digits for the year.
    constexpr Millis kYear10000 = 253402300800000;
    if (at + 1000 >= kYear10000) return 0;
    const std::string again = imfFixdate(at);
    require(parseRetryAfter(again, now) == pause, "the instant read, written as an IMF-fixdate, reads the same");
    const std::optional<Millis> later = parseRetryAfter(imfFixdate(at + 1000), now);
    require(later && *later == std::min(*pause + 1000, kMaxRetryAfter), "a second later is a second more");
    return 0;
}
