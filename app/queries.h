#pragma once

#include <iostream>

#include "app/built_in_settings.h"
#include "service/service_settings.h"

namespace appcheck {

// Asks the service for the latest published version and says on the console
// whether this program's version is too low.
void queryVersion(const ServiceSettings& settings = builtInSettings(), std::ostream& console = std::cout);

// Fetches the service's current announcement and prints it.
void queryAnnouncement(const ServiceSettings& settings = builtInSettings(), std::ostream& console = std::cout);

}  // namespace appcheck
