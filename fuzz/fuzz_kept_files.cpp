// The kept-answers directory as a client reads it back: the kept answer and
// the kept pause, from files holding arbitrary bytes.
//
//   mode 0: the bytes are the version query's kept-answer file. What loads
//           is exactly what the record reader makes of them, and writes
//           back to the same bytes; and it never passes as a genuine
//           answer: the service key is made when the target starts, so no
//           stored input can carry an answer it sealed.
//   mode 1: the bytes are the pause file. What loads is what the pause
//           reader makes of them, and reads back the same once written.
//   mode 2: the bytes are lines "query", "api code", "nonce" and a JSON
//           answer ("@now" in it replaced by the current time), sealed with
//           the service key into a record file. Loaded and reopened, it
//           passes only for the version query and endpoint, and young
//           enough.
//
// Byte 0 chooses the mode; the rest is the payload. A directory of its own
// under the temporary directory is made once and removed at exit.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "appcheck/settings.h"
#include "fuzz/fuzz_check.h"
#include "primitives/result.h"
#include "primitives/rsa.h"
#include "service/memory/kept_answer.h"
#include "service/memory/kept_store.h"
#include "service/memory/pacing.h"
#include "tests/support/test_key.h"

namespace {

using appcheck::fuzz::require;

constexpr std::int64_t kMaxAgeSeconds = 3600;

struct Fixture {
    std::string directory;
    std::optional<appcheck::KeptStore> store;
    appcheck::Settings settings;
    std::optional<appcheck::RsaPublicKey> serviceKey;  // settings.publicKey as the client reads it
};

Fixture* fixture = nullptr;

void removeDirectory() {
    if (fixture == nullptr) return;
    for (const char* name : {"version.kept", "pace"}) ::unlink((fixture->directory + "/" + name).c_str());
    ::rmdir(fixture->directory.c_str());
}

// Writes name whole, as any bytes: the store's own writer would refuse most.
void writeFile(const std::string& name, std::string_view contents) {
    const std::string path = fixture->directory + "/" + name;
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(file >= 0, "the fixture's directory takes a file");
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t count = ::write(file, contents.data() + written, contents.size() - written);
        require(count > 0, "the fixture's file is written");
        written += static_cast<std::size_t>(count);
    }
    ::close(file);
}

std::string_view nextLine(std::string_view& text) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

void keptAnswerFile(std::string_view bytes) {
    writeFile("version.kept", bytes);
    const appcheck::Result<std::optional<appcheck::KeptRecord>> read = fixture->store->load("version");
    require(read || !read.error().empty(), "a kept file refused says why");
    const std::optional<appcheck::KeptRecord> loaded = read.value_or(std::nullopt);
    std::optional<appcheck::KeptRecord> parsed = appcheck::KeptStore::parse(bytes);
    if (parsed && parsed->query != "version") parsed.reset();
    require(loaded == parsed, "what loads is what the record reader makes of the file");
    if (!loaded) return;
    require(appcheck::KeptStore::format(*loaded) == bytes, "a loaded record writes back to the same bytes");
    const auto reopened = appcheck::reopenKeptVersion(*loaded, fixture->settings, *fixture->serviceKey, kMaxAgeSeconds,
                                                      appcheck::Environment::real());
    require(!reopened, "no stored file passes as an answer of a key made at start");
    require(!reopened.error().empty(), "a refused kept answer says why");
}

void paceFile(std::string_view bytes) {
    writeFile("pace", bytes);
    const appcheck::Result<std::optional<appcheck::pacing::State>> read = fixture->store->loadPace();
    require(read || !read.error().empty(), "a pause file refused says why");
    const std::optional<appcheck::pacing::State> loaded = read.value_or(std::nullopt);
    require(loaded == appcheck::KeptStore::parsePace(bytes), "what loads is what the pause reader makes of the file");
    if (!loaded) return;
    require(loaded->notBefore >= 0, "a kept pause never lies before the epoch");
    require(appcheck::KeptStore::parsePace(appcheck::KeptStore::formatPace(*loaded)) == loaded,
            "a loaded pause reads back the same once written");
}

void sealedAnswer(std::string_view payload) {
    appcheck::KeptRecord record;
    record.query = std::string(nextLine(payload));
    record.apiCode = std::string(nextLine(payload));
    record.nonce = std::string(nextLine(payload));
    std::string json(payload);
    for (std::size_t at = json.find("@now"); at != std::string::npos; at = json.find("@now", at)) {
        json.replace(at, 4, std::to_string(std::time(nullptr)));
    }
    record.body = appcheck::test::testKey().seal(json);
    const std::string file = appcheck::KeptStore::format(record);
    writeFile("version.kept", file);
    const appcheck::Result<std::optional<appcheck::KeptRecord>> read = fixture->store->load("version");
    require(read || !read.error().empty(), "a kept file refused says why");
    const std::optional<appcheck::KeptRecord> loaded = read.value_or(std::nullopt);
    const bool readable = appcheck::KeptStore::parse(file) == record && record.query == "version";
    require(loaded.has_value() == readable, "a well-formed record of the version query loads");
    if (!loaded) return;
    require(*loaded == record, "the record loads as it was kept");
    const auto reopened = appcheck::reopenKeptVersion(*loaded, fixture->settings, *fixture->serviceKey, kMaxAgeSeconds,
                                                      appcheck::Environment::real());
    if (!reopened) {
        require(!reopened.error().empty(), "a refused kept answer says why");
        return;
    }
    require(reopened->result.verified(), "a reopened answer is verified");
    require(record.apiCode == fixture->settings.versionApiCode, "only the version endpoint's answer passes");
    require(reopened->ageSeconds <= kMaxAgeSeconds && reopened->ageSeconds >= -30,
            "a reopened answer is young enough and not from the future");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fixture = new Fixture;
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/appcheck-fuzz-kept-XXXXXX";
    require(::mkdtemp(pattern.data()) != nullptr, "a temporary directory can be made");
    fixture->directory = pattern;
    std::atexit(removeDirectory);
    fixture->store.emplace(fixture->directory, appcheck::Environment::real());
    require(fixture->store->usable(), "the fixture's store is usable");
    appcheck::Settings& settings = fixture->settings;
    settings.baseUrl = "http://127.0.0.1:9";
    settings.appKey = "0123456789abcdef0123456789abcdef";
    settings.publicKey = appcheck::test::testKey().publicPem();
    settings.versionApiCode = "0123456789ABCDEF";
    settings.announcementApiCode = "FEDCBA9876543210";
    settings.currentVersion = "1000";
    fixture->serviceKey = *appcheck::RsaPublicKey::parsePem(settings.publicKey);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (fixture == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
    const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: keptAnswerFile(payload); break;
        case 1: paceFile(payload); break;
        default: sealedAnswer(payload); break;
    }
    return 0;
}
