/*
 * Runs the version and announcement checks and turns each result into console lines. Without a
 * transport, a query makes a Client for that one call; with one, it sends a ServiceRequest over it
 * and has the verification functions judge the answer. Both routes end in a result object that the
 * print functions render, so the wording is chosen in one place. The report functions join after
 * the exchange and go straight to verification.
 */
#include "app/queries.h"

#include <string>

#include "app/console.h"
#include "appcheck/client.h"
#include "service/exchange/verification.h"

namespace appcheck {
namespace {

// The lines every outcome shares; true when the answer was verified and the
// endpoint's own lines follow.
bool printChecks(const CheckResult& result, const char* answeredMessage, std::ostream& console) {
    // These four outcomes print one fixed line and nothing else; neither the step reached nor the
    // reason is shown.
    if (result.outcome == Outcome::RequestFailed || result.outcome == Outcome::Throttled ||
        result.outcome == Outcome::CallFailed || result.outcome == Outcome::NotChecked) {
        writeLine(console, "请求失败");
        return false;
    }
    // Steps are compared by rank, so Step must keep Accepted, NonceMatched and ClockMatched in
    // ascending order. A result that reached NonceMatched prints the first two lines and skips the
    // third.
    if (result.reached >= Step::Accepted) writeLine(console, answeredMessage);
    if (result.reached >= Step::NonceMatched) writeLine(console, "防劫持验证通过");
    if (result.reached >= Step::ClockMatched) writeLine(console, "时间戳验证通过");

    switch (result.outcome) {
        case Outcome::Verified: return true;
        case Outcome::BusinessFailure:
            writeLine(console, "接口业务码响应失败：", printableServiceText(result.message));
            break;
        case Outcome::Tampered: writeLine(console, "检测到数据被劫持篡改了"); break;
        case Outcome::Stale: writeLine(console, "响应数据异常，与服务器时差相差过多"); break;
        case Outcome::Malformed:
            // An answer that does not open or read as JSON has always been
            // shown as a business failure without text; one that reads but
            // holds a wrong field, as an exception at the step it reached.
            if (result.reached == Step::None) {
                writeLine(console, "接口业务码响应失败：");
            } else {
                writeLine(console, "处理失败，出现异常");
            }
            break;
        // These have already returned above; naming them avoids a default, so a compiler's switch
        // warning can point out an outcome that is not handled.
        case Outcome::NotChecked:
        case Outcome::RequestFailed:
        case Outcome::CallFailed:
        case Outcome::Throttled: break;
    }
    return false;
}

// One exchange at apiCode over transport; verify runs when it completed.
template <typename ResultType, typename Verify>
ResultType exchangeThenVerify(const ServiceSettings& settings, const std::string& apiCode, HttpClient& transport,
                              Verify verify) {
    // The request lives only for this call, while the transport belongs to the caller and outlasts
    // it. verify therefore has to return a result that keeps no reference into the request.
    ServiceRequest request(settings, &transport);
    request.setApiCode(apiCode);
    const SendResult sent = request.send();
    if (sent) return verify(request);
    // verify is skipped after a failed send; the result starts from its defaults and is filled in
    // from what send reported.
    ResultType result;
    describeRequestFailure(sent, result);
    return result;
}

}  // namespace

void printVersionOutcome(const VersionResult& result, std::string_view currentVersion, std::ostream& console) {
    // On false the closing line is already printed, so nothing may be added here.
    if (!printChecks(result, "服务器响应获取版本号成功，开始验证", console)) return;
    // The message holds a line feed of its own, so this one call gives two console lines, with the
    // version at the end of the second.
    writeLine(console, "获取版本号成功\n最新版本号：", printableServiceText(result.latestVersion));
    writeLine(console, "您当前版本\n版本号：", currentVersion);
    // tooLow comes decided in the result; the two version texts are shown here but not compared.
    writeLine(console, result.tooLow ? "版本过低" : "版本正常");
}

void printAnnouncementOutcome(const AnnouncementResult& result, std::ostream& console) {
    if (!printChecks(result, "服务器响应公告成功，开始验证", console)) return;
    writeLine(console, "获取公告成功\n公告内容：", printableServiceText(result.text));
}

// call on a client of settings; settings that break a rule fail the
// request without one, as a key that did not load always has.
template <typename ResultType, typename Call>
ResultType withClient(const ServiceSettings& settings, Call call) {
    // The client is destroyed on return, so a connection is not carried over to the next query.
    // Only InvalidSettings becomes a failed result; any other exception passes to the caller.
    try {
        Client client(settings);
        return call(client);
    } catch (const InvalidSettings& invalid) {
        ResultType result;
        result.outcome = Outcome::RequestFailed;
        // Kept for code that reads the result; the console shows just the general failure line.
        result.reason = invalid.what();
        return result;
    }
}

void queryVersion(const ServiceSettings& settings, std::ostream& console) {
    printVersionOutcome(withClient<VersionResult>(settings, [](Client& client) { return client.checkVersion(); }),
                        settings.currentVersion, console);
}

void queryAnnouncement(const ServiceSettings& settings, std::ostream& console) {
    printAnnouncementOutcome(
        withClient<AnnouncementResult>(settings, [](Client& client) { return client.fetchAnnouncement(); }), console);
}

void queryVersion(const ServiceSettings& settings, std::ostream& console, HttpClient* transport) {
    // A null transport is allowed and selects the overload that makes its own client.
    if (transport == nullptr) return queryVersion(settings, console);
    // Capturing settings by reference is sound because the lambda runs and finishes within this
    // statement.
    printVersionOutcome(exchangeThenVerify<VersionResult>(
                            settings, settings.versionApiCode, *transport,
                            [&](ServiceRequest& request) { return verifyVersionAnswer(request, settings); }),
                        settings.currentVersion, console);
}

void queryAnnouncement(const ServiceSettings& settings, std::ostream& console, HttpClient* transport) {
    if (transport == nullptr) return queryAnnouncement(settings, console);
    // Unlike the version check, this verification needs nothing from the settings, so the lambda
    // captures nothing.
    printAnnouncementOutcome(exchangeThenVerify<AnnouncementResult>(
                                 settings, settings.announcementApiCode, *transport,
                                 [](ServiceRequest& request) { return verifyAnnouncementAnswer(request); }),
                             console);
}

// No check is made that the exchange succeeded; the caller must have a completed send behind it,
// as exchangeThenVerify ensures for the queries.
void reportVersionAnswer(ServiceRequest& request, const ServiceSettings& settings, std::ostream& console) {
    printVersionOutcome(verifyVersionAnswer(request, settings), settings.currentVersion, console);
}

void reportAnnouncementAnswer(ServiceRequest& request, std::ostream& console) {
    printAnnouncementOutcome(verifyAnnouncementAnswer(request), console);
}

}  // namespace appcheck
