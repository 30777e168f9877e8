// The HTTP-date reader on arbitrary text, against a "now" the input
// chooses. Whatever the text, a date read is a whole second; the same
// instant written anew as an IMF-fixdate reads the same, one second later
// one second more; and the date is the text alone: whitespace around it is
// refused.
//
// Input: bytes 0-5 give now (milliseconds since the epoch, up to about the
// year 10889); the rest is the text.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "http/http_date.h"

namespace {

using appcheck::parseHttpDate;
using appcheck::fuzz::require;

constexpr std::size_t kNowBytes = 6;

// "Sun, 06 Nov 1994 08:49:37 GMT" for a whole second since the epoch.
std::string imfFixdate(std::int64_t at) {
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
    std::int64_t now = 0;
    for (std::size_t i = 0; i < kNowBytes; ++i) now = now * 256 + data[i];
    const std::string_view text(reinterpret_cast<const char*>(data + kNowBytes), size - kNowBytes);

    const std::optional<std::int64_t> at = parseHttpDate(text, now);
    require(!parseHttpDate(" " + std::string(text), now) && !parseHttpDate(std::string(text) + "\t", now),
            "whitespace around a date is not part of it");
    if (!at) return 0;
    require(*at % 1000 == 0, "a date is a whole second");
    // IMF-fixdate has four digits for the year (strftime writes fewer
    // before the year 1000).
    constexpr std::int64_t kYear1000 = -30610224000000;
    constexpr std::int64_t kYear10000 = 253402300800000;
    if (*at < kYear1000 || *at + 1000 >= kYear10000) return 0;
    require(parseHttpDate(imfFixdate(*at), now) == at, "the instant read, written as an IMF-fixdate, reads the same");
    const std::optional<std::int64_t> later = parseHttpDate(imfFixdate(*at + 1000), now);
    require(later && *later == *at + 1000, "a second later is a second more");
    return 0;
}
