#pragma once

#include <string>
#include <string_view>

namespace appcheck {

// hexDecode and hexEncode are part of the client's interface
// (ServiceRequest) and have no caller in the program.

// Two hex digits (either case) per byte; an odd last digit is one byte.
// Each piece of two characters is read as the scan format "%2x" reads it
// ("4g" gives 0x04); a piece that yields no value (such as "zz" or "g4")
// appends nothing.
std::string hexDecode(std::string_view text);

// Two uppercase hex digits per byte.
std::string hexEncode(std::string_view data);

}  // namespace appcheck
