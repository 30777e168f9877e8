// A host that loads libappcheck with dlopen, makes one call whose name
// lookup outlives the call's deadline, frees the client and unloads the
// library with dlclose. The abandoned lookup thread goes on inside the
// library until the name server answers; the library must still be there
// when it returns. Runs through tests/netns/run_in_netns.sh, in a network
// namespace of its own whose name server it plays: names under late.test
// are answered only after kLateAnswer.
//
// Usage: capi_unload_test LIBAPPCHECK PUBLIC_KEY_PEM_FILE
// Exit status 0 when the program outlived the lookup with the library still
// loaded, 1 on a failed check, 77 when no namespace could be made (skipped).
// A library unloaded under its thread ends the program with SIGSEGV.

#include <dirent.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "appcheck/appcheck.h"
#include "tests/support/name_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLateAnswer = 1500ms;
constexpr long kCallTimeoutMs = 300;

int failed(const char* what, const char* detail = "") {
    std::fprintf(stderr, "FAILED: %s%s%s\n", what, *detail != '\0' ? ": " : "", detail);
    return 1;
}

std::size_t threadCount() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(tasks);
    }
    return count;
}

// The C interface, found in the loaded library.
struct Interface {
    decltype(&appcheck_client_create) clientCreate = nullptr;
    decltype(&appcheck_client_free) clientFree = nullptr;
    decltype(&appcheck_check_version) checkVersion = nullptr;
    decltype(&appcheck_result_free) resultFree = nullptr;

    bool find(void* library) {
        clientCreate = reinterpret_cast<decltype(clientCreate)>(::dlsym(library, "appcheck_client_create"));
        clientFree = reinterpret_cast<decltype(clientFree)>(::dlsym(library, "appcheck_client_free"));
        checkVersion = reinterpret_cast<decltype(checkVersion)>(::dlsym(library, "appcheck_check_version"));
        resultFree = reinterpret_cast<decltype(resultFree)>(::dlsym(library, "appcheck_result_free"));
        return clientCreate != nullptr && clientFree != nullptr && checkVersion != nullptr && resultFree != nullptr;
    }
};

// One version check through the library at path, which is then unloaded.
int callAndUnload(const char* path, const std::string& publicKey) {
    void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return failed("dlopen", ::dlerror());
    Interface api;
    if (!api.find(library)) return failed("the C interface is not in the library", path);

    appcheck_settings settings = APPCHECK_SETTINGS_INIT;
    settings.base_url = "https://service.late.test";
    settings.app_key = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    settings.public_key = publicKey.c_str();
    settings.version_api_code = "0718E5F6C3D4A1B2";
    settings.announcement_api_code = "A1B2C3D4E5F60718";
    settings.current_version = "1000";
    settings.timeout_ms = kCallTimeoutMs;
    appcheck_settings_problem problem = APPCHECK_SETTINGS_PROBLEM_INIT;
    appcheck_client* client = api.clientCreate(&settings, &problem);
    if (client == nullptr) return failed("no client", problem.rule);

    appcheck_result result = APPCHECK_RESULT_INIT;
    const auto start = Clock::now();
    const appcheck_outcome outcome = api.checkVersion(client, &result);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("the call: outcome %d, transport kind %d, %s, after %lld ms\n", static_cast<int>(outcome),
                static_cast<int>(result.transport_kind), result.reason, static_cast<long long>(took.count()));
    const bool timedOut =
        outcome == APPCHECK_REQUEST_FAILED && result.transport_kind == APPCHECK_TRANSPORT_TIMEOUT && took < kLateAnswer;
    api.resultFree(&result);
    api.clientFree(client);
    if (!timedOut) return failed("the call did not end at its deadline while the lookup ran on");

    if (::dlclose(library) != 0) return failed("dlclose", ::dlerror());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LIBAPPCHECK PUBLIC_KEY_PEM_FILE\n", argv[0]);
        return 2;
    }
    const char* state = std::getenv("APPCHECK_NETNS");
    if (state == nullptr || std::strcmp(state, "ready") != 0) {
        const char* reason = std::getenv("APPCHECK_NETNS_REASON");
        std::printf("skipped: no network namespace of our own: %s\n",
                    reason != nullptr ? reason : "not run through run_in_netns.sh");
        return 77;
    }
    std::ifstream keyFile(argv[2]);
    const std::string publicKey((std::istreambuf_iterator<char>(keyFile)), std::istreambuf_iterator<char>());
    if (publicKey.empty()) return failed("cannot read the public key", argv[2]);

    appcheck::test::NameServer nameServer(kLateAnswer);
    if (!nameServer.start()) return failed("cannot bind the name server to 127.0.0.1:53");
    const std::size_t threadsBefore = threadCount();

    if (const int status = callAndUnload(argv[1], publicKey); status != 0) return status;

    // Still loaded: a dlopen that only looks finds it.
    void* stillLoaded = ::dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
    std::printf("after dlclose the library is %s\n", stillLoaded != nullptr ? "still loaded" : "unloaded");
    if (stillLoaded != nullptr) ::dlclose(stillLoaded);

    // The lookup thread gets its answer and returns into the library: wait
    // (bounded) until it has ended.
    if (!nameServer.waitForLateAnswers(1, 10s)) return failed("the lookup never got its late answer");
    const auto giveUp = Clock::now() + 5s;
    while (threadCount() > threadsBefore && Clock::now() < giveUp) std::this_thread::sleep_for(20ms);
    if (threadCount() > threadsBefore) return failed("the lookup thread did not end after its answer");
    if (stillLoaded == nullptr) return failed("dlclose unloaded the library while its lookup thread ran");
    std::printf("the lookup thread ended with the library in place\n");
    return 0;
}
