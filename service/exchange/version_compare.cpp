/*
 * Walks two version texts in step, each pass comparing a run of non-digits and then a run of
 * digits, until a run differs or both texts end. Both helpers advance the caller's two indexes by
 * reference, so each starts where the other stopped.
 */
#include "service/exchange/version_compare.h"
#include "primitives/ascii.h"

#include <cstddef>

namespace appcheck {
namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Weight of one character of a non-digit run; 0 stands for the end of the
// run. "~" sorts before the end, letters before everything else.
int order(char c) {
    if (c == '~') return -1;
    if (isLetter(c)) return static_cast<unsigned char>(c);
    // The offset lifts every other byte above the letters, whose codes end at 122; no character
    // weighs 0.
    return static_cast<unsigned char>(c) + 256;
}

int compareNonDigitRuns(std::string_view left, std::size_t& i, std::string_view right, std::size_t& j) {
    while ((i < left.size() && !isDigit(left[i])) || (j < right.size() && !isDigit(right[j]))) {
        const int leftOrder = (i < left.size() && !isDigit(left[i])) ? order(left[i]) : 0;
        const int rightOrder = (j < right.size() && !isDigit(right[j])) ? order(right[j]) : 0;
        if (leftOrder != rightOrder) return leftOrder < rightOrder ? -1 : 1;
        // Equal weights mean both sides hold a non-digit, so neither index can skip a digit or
        // pass its end.
        ++i;
        ++j;
    }
    return 0;
}

// Compares digit runs by value without converting them, so any length works.
int compareDigitRuns(std::string_view left, std::size_t& i, std::string_view right, std::size_t& j) {
    while (i < left.size() && left[i] == '0') ++i;
    while (j < right.size() && right[j] == '0') ++j;
    const std::size_t leftStart = i;
    const std::size_t rightStart = j;
    while (i < left.size() && isDigit(left[i])) ++i;
    while (j < right.size() && isDigit(right[j])) ++j;
    const std::size_t leftLength = i - leftStart;
    const std::size_t rightLength = j - rightStart;
    // Without leading zeros the longer run is the larger number: 10 beats 9. An empty run equals
    // zero, so "1." and "1.0" compare equal.
    if (leftLength != rightLength) return leftLength < rightLength ? -1 : 1;
    const int byDigits = left.substr(leftStart, leftLength).compare(right.substr(rightStart, rightLength));
    return (byDigits > 0) - (byDigits < 0);
}

}  // namespace

int compareVersions(std::string_view left, std::string_view right) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < left.size() || j < right.size()) {
        // "1.0~rc1" against "1.0" is decided here: "~" weighs -1 against 0 for the end.
        if (const int result = compareNonDigitRuns(left, i, right, j)) return result;
        if (const int result = compareDigitRuns(left, i, right, j)) return result;
    }
    return 0;
}

}  // namespace appcheck
