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

// The flow both queries share: one exchange, the business code, the nonce
// check and the clock check, each reported as it happens. onVerified gets
// the "msg" text of a response that passed everything.
void runVerifiedQuery(const ServiceSettings& settings, const std::string& apiCode, const char* answeredMessage,
                      std::ostream& console, const std::function<void(const std::string& msg)>& onVerified) {
    ServiceRequest request(settings);
    request.setApiCode(apiCode);
    if (!request.send()) {
        writeLine(console, "请求失败");
        return;
    }

    // Any malformed answer (wrong member types, a root that is not an
    // object, nesting too deep) surfaces as a jsoncpp exception from here on.
    try {
        Json::Value response = request.readResponse();
        if (response["code"].asInt() != 200) {
            writeLine(console, "接口业务码响应失败：", response["msg"].asString());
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

}  // namespace

void queryVersion(const ServiceSettings& settings, std::ostream& console) {
    runVerifiedQuery(settings, settings.versionApiCode, "服务器响应获取版本号成功，开始验证", console,
                     [&](const std::string& latestVersion) {
                         writeLine(console, "获取版本号成功\n最新版本号：", latestVersion);
                         writeLine(console, "您当前版本\n版本号：", settings.currentVersion);
                         const bool tooLow = compareVersions(settings.currentVersion, latestVersion) < 0;
                         writeLine(console, tooLow ? "版本过低" : "版本正常");
                     });
}

void queryAnnouncement(const ServiceSettings& settings, std::ostream& console) {
    runVerifiedQuery(settings, settings.announcementApiCode, "服务器响应公告成功，开始验证", console,
                     [&](const std::string& announcement) {
                         writeLine(console, "获取公告成功\n公告内容：", announcement);
                     });
}

}  // namespace appcheck
