#pragma once

#include <iostream>

#include "app/built_in_settings.h"
#include "service/service_request.h"
#include "service/service_settings.h"

namespace appcheck {

// Asks the service for the latest published version and says on the console
// whether this program's version is too low. With a transport (configured
// with configureClient), its kept connection is used and kept.
void queryVersion(const ServiceSettings& settings, std::ostream& console, HttpClient* transport);
void queryVersion(const ServiceSettings& settings = builtInSettings(), std::ostream& console = std::cout);

// Fetches the service's current announcement and prints it.
void queryAnnouncement(const ServiceSettings& settings, std::ostream& console, HttpClient* transport);
void queryAnnouncement(const ServiceSettings& settings = builtInSettings(), std::ostream& console = std::cout);

// What the queries do once their exchange has succeeded: verify the answer
// held by request and report each step on the console. A malformed answer
// ends with "处理失败，出现异常"; nothing is thrown.
void reportVersionAnswer(ServiceRequest& request, const ServiceSettings& settings, std::ostream& console);
void reportAnnouncementAnswer(ServiceRequest& request, std::ostream& console);

}  // namespace appcheck
