#include "app/outcome_lines.h"

#include "app/console.h"

namespace appcheck {
namespace {

// The lines every outcome shares; true when the answer was verified and the
// endpoint's own lines follow.
bool printChecks(const CheckResult& result, const char* answeredMessage, std::ostream& console) {
    if (result.outcome == Outcome::RequestFailed || result.outcome == Outcome::Throttled ||
        result.outcome == Outcome::CallFailed || result.outcome == Outcome::NotChecked) {
        writeLine(console, "请求失败");
        return false;
    }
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
        case Outcome::NotChecked:
        case Outcome::RequestFailed:
        case Outcome::CallFailed:
        case Outcome::Throttled: break;
    }
    return false;
}

}  // namespace

void printVersionOutcome(const VersionResult& result, std::string_view currentVersion, std::ostream& console) {
    if (!printChecks(result, "服务器响应获取版本号成功，开始验证", console)) return;
    writeLine(console, "获取版本号成功\n最新版本号：", printableServiceText(result.latestVersion));
    writeLine(console, "您当前版本\n版本号：", currentVersion);
    writeLine(console, result.tooLow ? "版本过低" : "版本正常");
}

void printAnnouncementOutcome(const AnnouncementResult& result, std::ostream& console) {
    if (!printChecks(result, "服务器响应公告成功，开始验证", console)) return;
    writeLine(console, "获取公告成功\n公告内容：", printableServiceText(result.text));
}

}  // namespace appcheck
