#pragma once

#include "appcheck/settings.h"

namespace appcheck {

// The settings fixed when this program was built (APPCHECK_* at configure):
// the program's one way to make a Settings. Only the appcheck program embeds
// them; libappcheck never does.
const Settings& builtInSettings();

}  // namespace appcheck
