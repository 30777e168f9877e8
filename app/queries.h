#pragma once

#include <iostream>
#include <string_view>

#include "appcheck/outcome.h"
#include "service/exchange/service_request.h"
#include "service/exchange/service_settings.h"

namespace appcheck {

// The console lines of a check's outcome, in the order the checks ran:
// each passed step's line, then the line of the step that ended it. Service
// text is shown through printableServiceText.
void printVersionOutcome(const VersionResult& result, std::string_view currentVersion, std::ostream& console);
void printAnnouncementOutcome(const AnnouncementResult& result, std::ostream& console);

// Asks the service for the latest published version and says on the console
// whether this program's version is too low, with a client of its own.
void queryVersion(const ServiceSettings& settings, std::ostream& console);

// Fetches the service's current announcement and prints it.
void queryAnnouncement(const ServiceSettings& settings, std::ostream& console);

// As above over a transport of the caller's (configured with
// configureClient), whose kept connection is used and kept.
void queryVersion(const ServiceSettings& settings, std::ostream& console, HttpClient* transport);
void queryAnnouncement(const ServiceSettings& settings, std::ostream& console, HttpClient* transport);

// What the queries do once their exchange has succeeded: verify the answer
// held by request and print the outcome. Nothing is thrown.
void reportVersionAnswer(ServiceRequest& request, const ServiceSettings& settings, std::ostream& console);
void reportAnnouncementAnswer(ServiceRequest& request, std::ostream& console);

}  // namespace appcheck
