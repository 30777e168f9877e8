#pragma once

// The two queries of the console program, each a whole run of its own, for
// the tests and fuzz targets that drive one exchange, or one answer, by
// hand: the same console lines as the program (app/outcome_lines.h) prints.

#include <iostream>

#include "appcheck/settings.h"
#include "http/http_client.h"
#include "service/exchange/service_request.h"
#include "service/settings_rules.h"

namespace appcheck {

// settings as a Client reads them: what the settings check read. Throws
// InvalidSettings when they break a rule.
SettingsReading readSettings(const Settings& settings);

// One request on the path a Client takes: the settings read by the check, a
// transport configured from that reading, the request made from it. The
// clock and the nonce come from environment, which must outlive this.
struct ClientPath {
    ClientPath(const Settings& settings, Environment& environment);
    ClientPath(const ClientPath&) = delete;
    ClientPath& operator=(const ClientPath&) = delete;

    SendResult send() { return request.send(transport); }

    const Settings settings;
    const SettingsReading reading;
    HttpClient transport;
    ServiceRequest request;
};

// Asks the service for the latest published version and says on the console
// whether this program's version is too low, with a client of its own.
void queryVersion(const Settings& settings, std::ostream& console);

// Fetches the service's current announcement and prints it.
void queryAnnouncement(const Settings& settings, std::ostream& console);

// As above over a transport of the caller's (configured with
// configureClient from readSettings), whose kept connection is used and
// kept.
void queryVersion(const Settings& settings, std::ostream& console, HttpClient* transport);
void queryAnnouncement(const Settings& settings, std::ostream& console, HttpClient* transport);

// What the queries do once their exchange has succeeded: verify the answer
// held by request and print the outcome. Nothing is thrown.
void reportVersionAnswer(ServiceRequest& request, const Settings& settings, std::ostream& console);
void reportAnnouncementAnswer(ServiceRequest& request, std::ostream& console);

}  // namespace appcheck
