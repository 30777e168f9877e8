// The transport's kinds of failure: each reports as one public kind in the
// same words, and a failure's reason is those words and its detail, bounded.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appcheck/outcome.h"
#include "http/http_error.h"
#include "primitives/bounded_text.h"

namespace appcheck {
namespace {

// Every kind of failure, None excepted, up to the end of the enumeration: a
// kind added later is among them without being named here.
std::vector<HttpError> everyFailureKind() {
    std::vector<HttpError> kinds;
    for (int k = static_cast<int>(HttpError::None) + 1; k < static_cast<int>(HttpError::EndOfKinds); ++k) {
        kinds.push_back(static_cast<HttpError>(k));
    }
    return kinds;
}

TEST(TransportFailureKinds, EachReportsAsItsOwnPublicKindInTheSameWords) {
    std::set<TransportKind> reported;
    for (const HttpError kind : everyFailureKind()) {
        const TransportKind reportedAs = transportKindOf(kind);
        SCOPED_TRACE(toString(kind));
        EXPECT_NE(TransportKind::None, reportedAs) << "a failure never reports as none";
        EXPECT_TRUE(reported.insert(reportedAs).second) << "two kinds report as " << toString(reportedAs);
        EXPECT_STREQ(toString(reportedAs), toString(kind));
    }
    // Every public kind is reached: the table misses none.
    EXPECT_EQ(static_cast<std::size_t>(TransportKind::Cancelled), reported.size());
    EXPECT_EQ(TransportKind::None, transportKindOf(HttpError::None));
    EXPECT_STREQ("none", toString(HttpError::None));
    EXPECT_STREQ(toString(TransportKind::None), toString(HttpError::None));
}

// CheckResult::reason starts with transportError, the kind's words.
TEST(TransportFailureKinds, TheReasonIsTheWordsThenTheDetail) {
    for (const HttpError kind : everyFailureKind()) {
        const std::string words = toString(kind);
        EXPECT_EQ(words + ": 127.0.0.1:1: Connection refused",
                  TransportFailure(kind, "127.0.0.1:1: Connection refused").reason());
        EXPECT_EQ(words, TransportFailure(kind, "").reason());
    }
}

TEST(TransportFailure, DefaultMadeIsNoFailure) {
    const TransportFailure none;
    EXPECT_TRUE(none.ok());
    EXPECT_EQ(HttpError::None, none.error);
    EXPECT_TRUE(none.detail.empty());
    EXPECT_FALSE(TransportFailure(HttpError::Timeout, "").ok());
}

// A peer's text can be any length; what a failure keeps of it is bounded,
// and so is the reason made of it, which keeps the kind's words in front.
TEST(TransportFailure, ALongDetailIsBounded) {
    const std::string peerText = "certificate for " + std::string(4000, 'x');
    const TransportFailure failure(HttpError::TlsVerification, peerText);
    EXPECT_EQ(kMaxReasonBytes, failure.detail.size());
    EXPECT_EQ(peerText.substr(0, 40), failure.detail.substr(0, 40));
    const std::string reason = failure.reason();
    EXPECT_EQ(kMaxReasonBytes, reason.size());
    EXPECT_EQ(0u, reason.rfind("server certificate not trusted: certificate for xxx", 0)) << reason;
    EXPECT_EQ("...", reason.substr(reason.size() - 3));

    const std::string exact(kMaxReasonBytes, 'y');
    EXPECT_EQ(exact, TransportFailure(HttpError::Receive, exact).detail);
}

}  // namespace
}  // namespace appcheck
