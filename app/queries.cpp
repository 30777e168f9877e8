#include "app/queries.h"

#include <exception>
#include <functional>
#include <string>

#include <json/value.h>

#include "app/console.h"
#include "app/version_compare.h"
#include "service/service_request.h"

namespace appcheck {
namespace {

// The verification both queries share: the business code, the nonce check
// and the clock check, each reported as it happens. onVerified gets the "msg"
// text of an answer that passed everything, as sent: it must print it
// through printableServiceText.
void reportVerifiedAnswer(ServiceRequest& request, const char* answeredMessage, std::ostream& console,
                          const std::function<void(const std::string& msg)>& onVerified) {
    // Any malformed answer (wrong member types, a root that is not an
    // object, nesting too deep) surfaces as a jsoncpp exception from here on.
    try {
        Json::Value response = request.readResponse();
        if (response["code"].asInt() != 200) {
            writeLine(console, "接口业务码响应失败：", printableServiceText(response["msg"].asString()));
            return;
        }
        writeLine(console, answeredMessage);

        if (!request.checkSafeCode()) {
            writeLine(console, "检测到数据被劫持篡改了");
            return;
        }
        writeLine(console, "防劫持验证通过");

        if (!request.checkTime()) {
            writeLine(console, "响应数据异常，与服务器时差相差过多");
            return;
        }
        writeLine(console, "时间戳验证通过");

        onVerified(response["msg"].asString());
    } catch (const std::exception&) {
        writeLine(console, "处理失败，出现异常");
    }
}

// One exchange at the endpoint apiCode; report runs only when it completed.
void exchangeThenReport(const ServiceSettings& settings, const std::string& apiCode, std::ostream& console,
                        HttpClient* transport, const std::function<void(ServiceRequest& request)>& report) {
    ServiceRequest request(settings, transport);
    request.setApiCode(apiCode);
    if (!request.send()) {
        writeLine(console, "请求失败");
        return;
    }
    report(request);
}

}  // namespace

void reportVersionAnswer(ServiceRequest& request, const ServiceSettings& settings, std::ostream& console) {
    reportVerifiedAnswer(request, "服务器响应获取版本号成功，开始验证", console, [&](const std::string& latestVersion) {
        writeLine(console, "获取版本号成功\n最新版本号：", printableServiceText(latestVersion));
        writeLine(console, "您当前版本\n版本号：", settings.currentVersion);
        const bool tooLow = compareVersions(settings.currentVersion, latestVersion) < 0;
        writeLine(console, tooLow ? "版本过低" : "版本正常");
    });
}

void reportAnnouncementAnswer(ServiceRequest& request, std::ostream& console) {
    reportVerifiedAnswer(request, "服务器响应公告成功，开始验证", console, [&](const std::string& announcement) {
        writeLine(console, "获取公告成功\n公告内容：", printableServiceText(announcement));
    });
}

void queryVersion(const ServiceSettings& settings, std::ostream& console, HttpClient* transport) {
    exchangeThenReport(settings, settings.versionApiCode, console, transport,
                       [&](ServiceRequest& request) { reportVersionAnswer(request, settings, console); });
}

void queryAnnouncement(const ServiceSettings& settings, std::ostream& console, HttpClient* transport) {
    exchangeThenReport(settings, settings.announcementApiCode, console, transport,
                       [&](ServiceRequest& request) { reportAnnouncementAnswer(request, console); });
}

void queryVersion(const ServiceSettings& settings, std::ostream& console) {
    queryVersion(settings, console, nullptr);
}

void queryAnnouncement(const ServiceSettings& settings, std::ostream& console) {
    queryAnnouncement(settings, console, nullptr);
}

}  // namespace appcheck
