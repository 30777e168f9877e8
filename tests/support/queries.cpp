/*
 * Runs the version and announcement queries and prints their outcomes to a stream. Without a
 * transport, a query goes through the library's own Client; with one, it builds the ServiceRequest
 * here, sends it over that transport and verifies the answer itself. Both routes end in the same
 * result types and printing functions, so their output can be compared. The report functions cover
 * the last stage alone, for a caller that has carried out the exchange.
 */
#include "tests/support/queries.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/outcome_lines.h"
#include "appcheck/client.h"
#include "service/exchange/verification.h"

namespace appcheck {
namespace {

// One exchange at apiCode over transport; verify runs when it completed.
template <typename ResultType, typename Verify>
ResultType exchangeThenVerify(const Settings& settings, const std::string& apiCode, HttpClient& transport,
                              Verify verify) {
    const SettingsReading reading = readSettings(settings);
    // Dereferencing serviceKey relies on readSettings having thrown for settings with a problem.
    // That exception is not caught here, so on this route InvalidSettings reaches the caller,
    // whereas withClient turns it into a result.
    ServiceRequest request(settings, reading.baseUrl, *reading.serviceKey, Environment::real());
    request.setApiCode(apiCode);
    const SendResult sent = request.send(transport);
    // The answer is verified only after a completed exchange; otherwise the send result is
    // described in a fresh ResultType, so a failed request is printed like any other outcome.
    if (sent) return verify(request);
    ResultType result;
    describeRequestFailure(sent, result);
    return result;
}

}  // namespace

SettingsReading readSettings(const Settings& settings) {
    SettingsReading reading;
    // findSettingProblem fills reading as it checks, so one pass both validates the settings and
    // yields the values used later.
    if (std::optional<InvalidSettings> problem = findSettingProblem(settings, reading)) throw std::move(*problem);
    return reading;
}

ClientPath::ClientPath(const Settings& settings, Environment& environment)
    : settings(settings),
      reading(readSettings(this->settings)),
      transport(environment),
      request(this->settings, reading.baseUrl, *reading.serviceKey, environment) {
    configureClient(transport, this->settings, reading.caCertificates, reading.pins, reading.proxy);
}

// call on a client of settings; settings that break a rule fail the
// request without one, as a key that did not load always has.
template <typename ResultType, typename Call>
ResultType withClient(const Settings& settings, Call call) {
    // The try covers the constructor and the call alike. Exceptions other than InvalidSettings
    // pass through to the caller.
    try {
        Client client(settings);
        return call(client);
    } catch (const InvalidSettings& invalid) {
        ResultType result;
        result.outcome = Outcome::RequestFailed;
        result.reason = invalid.what();
        return result;
    }
}

void queryVersion(const Settings& settings, std::ostream& console) {
    printVersionOutcome(withClient<VersionResult>(settings, [](Client& client) { return client.checkVersion(); }),
                        settings.currentVersion, console);
}

void queryAnnouncement(const Settings& settings, std::ostream& console) {
    printAnnouncementOutcome(
        withClient<AnnouncementResult>(settings, [](Client& client) { return client.fetchAnnouncement(); }), console);
}

void queryVersion(const Settings& settings, std::ostream& console, HttpClient* transport) {
    // A null transport selects the two-argument overload and thereby the Client route; past this
    // line the pointer can be dereferenced.
    if (transport == nullptr) return queryVersion(settings, console);
    printVersionOutcome(exchangeThenVerify<VersionResult>(
                            settings, settings.versionApiCode, *transport,
                            [&](ServiceRequest& request) { return verifyVersionAnswer(request, settings); }),
                        settings.currentVersion, console);
}

void queryAnnouncement(const Settings& settings, std::ostream& console, HttpClient* transport) {
    if (transport == nullptr) return queryAnnouncement(settings, console);
    printAnnouncementOutcome(exchangeThenVerify<AnnouncementResult>(
                                 settings, settings.announcementApiCode, *transport,
                                 [](ServiceRequest& request) { return verifyAnnouncementAnswer(request); }),
                             console);
}

void reportVersionAnswer(ServiceRequest& request, const Settings& settings, std::ostream& console) {
    // The request must already have been sent successfully, the state in which exchangeThenVerify
    // hands one to its verify function.
    printVersionOutcome(verifyVersionAnswer(request, settings), settings.currentVersion, console);
}

void reportAnnouncementAnswer(ServiceRequest& request, std::ostream& console) {
    printAnnouncementOutcome(verifyAnnouncementAnswer(request), console);
}

}  // namespace appcheck
