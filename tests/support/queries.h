#pragma once

// The two queries of the console program, each a whole run of its own, for
// the tests and fuzz targets that drive one exchange, or one answer, by
// hand: the same console lines as the program (app/outcome_lines.h) prints.

#include <iostream>

#include "http/http_client.h"
#include "service/exchange/service_request.h"
#include "service/exchange/service_settings.h"

namespace appcheck {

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
