#pragma once

#include <ostream>
#include <string_view>

#include "appcheck/printable.h"  // printableServiceText, for every text from the service

namespace appcheck {

// One console line: the message bytes, then the value bytes, unchanged, then
// one line feed and a flush, so each line is complete before the next step.
void writeLine(std::ostream& out, std::string_view message, std::string_view value = {});

}  // namespace appcheck
