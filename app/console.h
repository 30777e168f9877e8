#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace appcheck {

// One console line: the message bytes, then the value bytes, unchanged, then
// one line feed and a flush, so each line is complete before the next step.
void writeLine(std::ostream& out, std::string_view message, std::string_view value = {});

// Text that came from the service, made safe to show on a terminal: it
// cannot move the cursor, clear the screen, set the clipboard or the window
// title, or leave the terminal in a broken multi-byte state.
// - Line feed, tab and all other valid UTF-8 (Chinese, emoji) pass unchanged.
// - Every other C0 control byte and DEL become \xHH (two lowercase hex
//   digits): ESC is shown as \x1b, CR as \x0d, NUL as \x00.
// - The C1 controls U+0080..U+009F (bytes C2 80..C2 9F) become \u00HH, so
//   U+009B (a one-character CSI) is shown as \u009b.
// - Bytes that are not valid UTF-8 (stray continuation bytes, overlong
//   forms, surrogates, code points above U+10FFFF, cut-short sequences)
//   become U+FFFD, one for each maximal invalid subpart as Unicode
//   recommends.
// A backslash is left as it is: the result is for reading, not for undoing.
std::string printableServiceText(std::string_view text);

}  // namespace appcheck
