#pragma once

#include <string>
#include <string_view>

#include "appcheck/export.h"

namespace appcheck {

/// Text that came from the service (or from a peer, as in trace lines), made
/// safe to show on a terminal: it cannot move the cursor, clear the screen,
/// set the clipboard or the window title, or leave the terminal in a broken
/// multi-byte state. The console program shows every service text through it.
/// - Line feed, tab and all other valid UTF-8 (Chinese, emoji) pass unchanged.
/// - Every other C0 control byte and DEL become `\xHH` (two lowercase hex
///   digits): ESC is shown as `\x1b`, CR as `\x0d`, NUL as `\x00`.
/// - The C1 controls U+0080..U+009F (bytes C2 80..C2 9F) become `\u00HH`, so
///   U+009B (a one-character CSI) is shown as `\u009b`.
/// - Bytes that are not valid UTF-8 (stray continuation bytes, overlong
///   forms, surrogates, code points above U+10FFFF, cut-short sequences)
///   become U+FFFD, one for each maximal invalid subpart as Unicode
///   recommends.
/// A backslash is left as it is: the result is for reading, not for undoing.
/// The result is valid UTF-8 with no NUL, at most 4 bytes for each byte of
/// text. (From C: appcheck_printable_text in appcheck/appcheck.h.)
APPCHECK_API std::string printableServiceText(std::string_view text);

}  // namespace appcheck
