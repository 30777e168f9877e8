// A kept answer is believed only after the checks a fresh one passes: a
// genuine one comes back with its age, and every way a kept file can be
// damaged, swapped or planted is refused.
#include "service/memory/kept_answer.h"

#include <ctime>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/time.h>

#include "service/memory/kept_store.h"
#include "tests/support/clock.h"
#include "tests/support/service_fixture.h"
#include "tests/support/temp_dir.h"

namespace appcheck {
namespace {

using namespace test;

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

constexpr const char* kNonce = "QWERTYUIOPasdfghjklzxcvbnm012345";

Json::Value answer(std::int64_t time, const std::string& msg = "1001", int code = 200) {
    Json::Value a(Json::objectValue);
    a["code"] = code;
    a["msg"] = msg;
    a["safe_code"] = kNonce;
    a["time"] = Json::Int64(time);
    return a;
}

TEST(KeptAnswer, DamagedKeptFilesAreRefusedNeverBelieved) {
    const TempDir temp;
    const Settings settings = testSettings(testKey(), "http://127.0.0.1:9");
    const std::int64_t maxAge = 3600;
    const std::int64_t t = now();
    const PrivateKey& key = testKey();
    const RsaPublicKey serviceKey = *RsaPublicKey::parsePem(settings.publicKey);
    static const PrivateKey otherKey = PrivateKey::generate(1024);
    const std::string genuine = key.seal(jsonText(answer(t - 60)));
    // An answer long enough for two blocks, with its second block gone: the
    // first block alone, as the service sealed it.
    const std::string firstBlockOnly = key.seal(jsonText(answer(t - 60, std::string(150, 'v'))).substr(0, 117));
    auto version = [&](std::string body, std::string nonce = kNonce) {
        return KeptStore::format(KeptRecord{kVersionQuery, settings.versionApiCode, std::move(nonce), std::move(body)});
    };
    auto editedByte = [](std::string body) {
        body[body.size() / 2] = body[body.size() / 2] == 'A' ? 'B' : 'A';
        return body;
    };
    const struct {
        const char* why;
        std::string file;
        bool believed;
        std::time_t mtime = 0;  // when set, the file's date
    } rows[] = {
        {"genuine and an hour's margin", version(genuine), true},
        {"an edited byte", version(editedByte(genuine)), false},
        {"truncated in the middle", version(genuine).substr(0, version(genuine).size() / 2), false},
        {"a whole block taken away", version(firstBlockOnly), false},
        {"another nonce written beside it", version(genuine, "ZZZZTYUIOPasdfghjklzxcvbnm012345"), false},
        {"the announcement's file swapped in",
         KeptStore::format(KeptRecord{kAnnouncementQuery, settings.announcementApiCode, kNonce, genuine}), false},
        {"the announcement's answer relabelled as the version's",
         KeptStore::format(KeptRecord{kVersionQuery, settings.announcementApiCode, kNonce, genuine}), false},
        {"another key's answer", version(otherKey.seal(jsonText(answer(t - 60)))), false},
        {"older than allowed", version(key.seal(jsonText(answer(t - maxAge - 5)))), false},
        {"a planted genuine old answer, dated now", version(key.seal(jsonText(answer(t - 3 * 86400)))), false,
         static_cast<std::time_t>(t)},
        {"from the future", version(key.seal(jsonText(answer(t + 3600)))), false},
        {"a genuine failure answer", version(key.seal(jsonText(answer(t - 60, "no", 403)))), false},
    };
    KeptStore store(temp.path(), Environment::real());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        writeFile(temp / "version.kept", row.file);
        if (row.mtime != 0) {
            const struct timeval times[2] = {{row.mtime, 0}, {row.mtime, 0}};
            ASSERT_EQ(::utimes((temp / "version.kept").c_str(), times), 0);
        }
        const std::optional<KeptRecord> record = store.load(kVersionQuery).value_or(std::nullopt);
        const Result<KeptVersion> kept =
            record ? reopenKeptVersion(*record, settings, serviceKey, maxAge, Environment::real())
                   : Result<KeptVersion>(Failure{"no record"});
        EXPECT_EQ(kept.has_value(), row.believed) << kept.error();
        if (kept) {
            EXPECT_EQ(kept->result.latestVersion, "1001");
            EXPECT_TRUE(kept->result.tooLow);
            EXPECT_GE(kept->ageSeconds, 60);
            EXPECT_LE(kept->ageSeconds, 62);
        }
    }
}

}  // namespace
}  // namespace appcheck
