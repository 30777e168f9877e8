#pragma once

#include <ostream>
#include <string_view>

#include "appcheck/outcome.h"

namespace appcheck {

// The console lines of a check's outcome, in the order the checks ran:
// each passed step's line, then the line of the step that ended it. Service
// text is shown through printableServiceText.
void printVersionOutcome(const VersionResult& result, std::string_view currentVersion, std::ostream& console);
void printAnnouncementOutcome(const AnnouncementResult& result, std::ostream& console);

}  // namespace appcheck
