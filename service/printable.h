#pragma once

#include <cstddef>
#include <string_view>

namespace appcheck {

// One piece of printable text: a byte or character passed as it is (a view
// of the input), or the escape or U+FFFD shown in its place.
struct PrintablePiece {
    std::string_view passed;
    char escape[6] = {};
    std::size_t escapeLength = 0;

    std::string_view text() const { return escapeLength > 0 ? std::string_view(escape, escapeLength) : passed; }
};

// The piece for the text at `at`, which moves past the bytes it stands for.
// at < text.size().
PrintablePiece nextPrintablePiece(std::string_view text, std::size_t& at);

}  // namespace appcheck
