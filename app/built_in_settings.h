#pragma once

#include "service/service_settings.h"

namespace appcheck {

// The settings fixed when this program was built (APPCHECK_* at configure).
const ServiceSettings& builtInSettings();

}  // namespace appcheck
