// appcheck-bench-kept-client: what one more call costs an application that
// keeps its Client: CPU time and allocations (every malloc) per
// checkVersion() over N calls on one client, against the development
// service (in a child process, so that only the client is counted).
// Usage: appcheck-bench-kept-client DEV_DIR N kept|fresh
//   DEV_DIR: a build's dev/ directory (keys, CA, server certificate)
//   kept:  the service keeps the connection open: every call reuses it
//   fresh: the service closes after each answer: every call connects anew
// Prints one JSON object.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <httplib.h>

#include "appcheck/client.h"
#include "serviceside/dev_service.h"

namespace {

std::atomic<long> allocations{0};

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string firstLine(const std::string& path) {
    std::string line;
    std::ifstream file(path);
    std::getline(file, line);
    return line;
}

constexpr const char* kVersionCode = "5A0C9E3B71D24F86";
constexpr const char* kAnnouncementCode = "C3E17B9042AF6D58";

// The service, in this (child) process until killed.
[[noreturn]] void serve(const std::string& dev, bool keep, int readyPipe) {
    std::optional<appcheck::PrivateKey> key = appcheck::PrivateKey::fromPem(readFile(dev + "/private.pem"));
    if (!key) _exit(3);
    const appcheck::DevService service(
        appcheck::ServiceKeys{std::move(*key), firstLine(dev + "/app_key.txt"), kVersionCode, kAnnouncementCode},
        "1001", "bench");
    httplib::SSLServer server((dev + "/server.pem").c_str(), (dev + "/server-key.pem").c_str());
    server.Get(".*", [&service](const httplib::Request& request, httplib::Response& response) {
        const appcheck::Reply reply = service.handleTarget(request.target, std::time(nullptr));
        response.status = reply.httpStatus;
        response.set_content(reply.body, "text/plain; charset=utf-8");
    });
    server.set_keep_alive_max_count(keep ? 1000000 : 1);
    server.set_keep_alive_timeout(60);
    server.set_tcp_nodelay(true);
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) _exit(4);
    if (::write(readyPipe, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) _exit(5);
    ::close(readyPipe);
    server.listen_after_bind();
    _exit(0);
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// Every allocation of the process (C++'s operator new and OpenSSL's both end
// in malloc) is counted here, in front of glibc's own allocator.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);

void* malloc(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
    if (block == nullptr) allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}
}

int main(int argc, char** argv) {
    if (argc != 4 || (std::string(argv[3]) != "kept" && std::string(argv[3]) != "fresh")) {
        std::fprintf(stderr, "usage: %s DEV_DIR N kept|fresh\n", argv[0]);
        return 2;
    }
    const std::string dev = argv[1];
    const long calls = std::strtol(argv[2], nullptr, 10);
    const bool keep = std::string(argv[3]) == "kept";

    int ready[2];
    if (::pipe(ready) != 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(ready[0]);
        serve(dev, keep, ready[1]);
    }
    ::close(ready[1]);
    int port = 0;
    const bool started = ::read(ready[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
    ::close(ready[0]);
    int status = 1;
    if (started) {
        appcheck::Settings settings;
        settings.baseUrl = "https://127.0.0.1:" + std::to_string(port);
        settings.appKey = firstLine(dev + "/app_key.txt");
        settings.publicKey = readFile(dev + "/public.pem");
        settings.versionApiCode = kVersionCode;
        settings.announcementApiCode = kAnnouncementCode;
        settings.currentVersion = "1000";
        settings.caCertificates = readFile(dev + "/dev-ca.pem");
        appcheck::Client client(settings);
        // The first call makes the context, parses the key and connects.
        const bool firstVerified = client.checkVersion().verified();
        std::vector<long> perCall;
        perCall.reserve(static_cast<std::size_t>(calls));
        long failed = firstVerified ? 0 : 1;
        const double cpuBefore = cpuSeconds();
        const long allocationsBefore = allocations.load();
        for (long i = 0; i < calls; ++i) {
            const long before = allocations.load();
            if (!client.checkVersion().verified()) ++failed;
            perCall.push_back(allocations.load() - before);
        }
        const double cpu = cpuSeconds() - cpuBefore;
        const long total = allocations.load() - allocationsBefore;
        std::sort(perCall.begin(), perCall.end());
        std::printf(
            "{\"mode\": \"%s\", \"calls\": %ld, \"failed\": %ld, \"cpu_ms_per_call\": %.4f, "
            "\"allocations_per_call\": %.2f, \"allocations_min\": %ld, \"allocations_median\": %ld, "
            "\"allocations_max\": %ld}\n",
            keep ? "kept" : "fresh", calls, failed, calls > 0 ? cpu * 1000.0 / static_cast<double>(calls) : 0.0,
            calls > 0 ? static_cast<double>(total) / static_cast<double>(calls) : 0.0,
            perCall.empty() ? 0 : perCall.front(), perCall.empty() ? 0 : perCall[perCall.size() / 2],
            perCall.empty() ? 0 : perCall.back());
        status = failed == 0 ? 0 : 1;
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    return status;
}
