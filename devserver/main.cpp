// appcheck-devserver: the application service on loopback, for development,
// demos and tests. See devserver/README.md.

#include <pthread.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigset_t and sigtimedwait are POSIX only
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

// The HTTPS server; Debian's pkg-config flags define it as well.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <openssl/ssl.h>

#include "devserver/server_options.h"
#include "serviceside/dev_service.h"

namespace {

using appcheck::DevService;
using appcheck::ServerOptions;

constexpr const char* kProgram = "appcheck-devserver";
// Connections served at once; one beyond them waits until one ends. Idle
// kept connections hold theirs for at most --read-timeout.
constexpr std::size_t kWorkers = 64;
// One above the program's built-in version, so a default run shows the
// "too low" verdict; --latest-version changes it.
constexpr const char* kDefaultLatestVersion = "1001";
constexpr const char* kDefaultAnnouncement =
    "系统维护通知：\n"
    "本周六 02:00 至 04:00 服务器例行维护，期间暂停服务。\n"
    "给您带来的不便，敬请谅解。";

ServerOptions builtInDefaults() {
    ServerOptions defaults;
    // Address, port and TLS files follow the build's base URL.
    defaults.bindAddress = APPCHECK_DEVSERVER_BIND_ADDRESS;
    defaults.port = APPCHECK_DEVSERVER_PORT;
    defaults.tlsCertFile = APPCHECK_DEVSERVER_TLS_CERT_FILE;
    defaults.tlsKeyFile = APPCHECK_DEVSERVER_TLS_KEY_FILE;
    defaults.keyFile = APPCHECK_DEVSERVER_KEY_FILE;
    defaults.appKey = APPCHECK_DEVSERVER_APP_KEY;
    defaults.versionApiCode = APPCHECK_DEVSERVER_VERSION_API_CODE;
    defaults.announcementApiCode = APPCHECK_DEVSERVER_ANNOUNCEMENT_API_CODE;
    defaults.latestVersion = kDefaultLatestVersion;
    defaults.announcement = kDefaultAnnouncement;
    return defaults;
}

std::mutex logMutex;

void logLine(const std::string& text) {
    char stamp[32] = "";
    const std::time_t seconds = std::time(nullptr);
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string line = std::string(stamp) + " " + kProgram + ": " + text + "\n";
    std::lock_guard<std::mutex> lock(logMutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Request paths come from the peer: show them printable and short.
std::string printablePath(const std::string& target) {
    const std::string path = target.substr(0, target.find('?'));
    std::string shown;
    for (const char c : path.substr(0, 64)) shown += (c >= 0x21 && c <= 0x7e) ? c : '?';
    if (path.size() > 64) shown += "...";
    return shown;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return text.str();
}

// Written whole under a temporary name, then renamed, so a reader never sees
// a partial port number.
bool writeReadyFile(const std::string& path, int port) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << port << "\n";
        if (!file.flush()) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The verdict of the request that this worker thread is answering; the
// logger runs on the same thread right after the handler.
thread_local std::string currentVerdict;

int run(const ServerOptions& options) {
    if (options.keyFile.empty()) {
        std::cerr << kProgram
                  << ": no private key: this build was configured with its own APPCHECK_PUBLIC_KEY_FILE, "
                     "so give the matching private key with --key FILE\n";
        return 2;
    }
    const std::optional<std::string> pem = readFile(options.keyFile);
    if (!pem) {
        std::cerr << kProgram << ": cannot read the key file " << options.keyFile << "\n";
        return 1;
    }
    std::optional<appcheck::PrivateKey> key = appcheck::PrivateKey::fromPem(*pem);
    if (!key) {
        std::cerr << kProgram << ": " << options.keyFile << " holds no RSA private key in PEM form\n";
        return 1;
    }

    std::string announcement = options.announcement;
    if (!options.announcementFile.empty()) {
        const std::optional<std::string> text = readFile(options.announcementFile);
        if (!text) {
            std::cerr << kProgram << ": cannot read the announcement file " << options.announcementFile << "\n";
            return 1;
        }
        announcement = *text;
        // The file's final line break is not part of the message.
        while (!announcement.empty() && (announcement.back() == '\n' || announcement.back() == '\r')) {
            announcement.pop_back();
        }
    }

    const DevService service(
        appcheck::ServiceKeys{std::move(*key), options.appKey, options.versionApiCode, options.announcementApiCode},
        options.latestVersion, announcement);

    const bool tls = !options.tlsCertFile.empty();
    std::unique_ptr<httplib::Server> ownedServer;
    if (tls) {
        for (const std::string* file : {&options.tlsCertFile, &options.tlsKeyFile}) {
            if (!readFile(*file)) {
                std::cerr << kProgram << ": cannot read the TLS file " << *file << "\n";
                return 1;
            }
        }
        auto sslServer = std::make_unique<httplib::SSLServer>(options.tlsCertFile.c_str(), options.tlsKeyFile.c_str());
        SSL_CTX* context = sslServer->is_valid() ? sslServer->ssl_context() : nullptr;
        if (context == nullptr || SSL_CTX_check_private_key(context) != 1) {
            std::cerr << kProgram << ": " << options.tlsCertFile << " and " << options.tlsKeyFile
                      << " are not a PEM certificate and its matching private key\n";
            return 1;
        }
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        ownedServer = std::move(sslServer);
    } else {
        ownedServer = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *ownedServer;

    // Worker threads inherit this mask, so only sigtimedwait below sees the
    // stop signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    server.Get(".*", [&service](const httplib::Request& request, httplib::Response& response) {
        // The target is the query exactly as sent; httplib's own params are
        // percent-decoded ("+" becomes a space) and would break the signature.
        const appcheck::Reply reply = service.handleTarget(request.target, nowSeconds());
        response.status = reply.httpStatus;
        response.set_content(reply.body, "text/plain; charset=utf-8");
        currentVerdict = reply.verdict;
    });
    server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
        const std::string verdict = currentVerdict.empty() ? "not handled" : currentVerdict;
        currentVerdict.clear();
        logLine(request.remote_addr + " " + request.method + " " + printablePath(request.target) + " " +
                std::to_string(response.status) + " " + verdict);
    });

    // httplib's default also sets SO_REUSEPORT, which lets a second service
    // share the port and take some of its connections; refuse that instead.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Answers go out at once rather than waiting on the client's delayed ACK;
    // accepted connections inherit it from the listening socket. Keep-alive
    // stays on: the client sends both queries over one connection.
    server.set_tcp_nodelay(true);
    server.set_read_timeout(options.readTimeoutSeconds, 0);
    // Each connection holds a worker while it is open, a kept one too while
    // it idles between requests: enough workers that clients left open (a
    // fleet of tests, an application's kept connections) starve no one, and
    // an idle kept connection dropped after the same silence as any other.
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server.set_keep_alive_timeout(options.readTimeoutSeconds);

    errno = 0;
    int port = options.port;
    const bool bound = port == 0 ? (port = server.bind_to_any_port(options.bindAddress)) > 0
                                 : server.bind_to_port(options.bindAddress, port);
    if (!bound) {
        const int error = errno;
        std::cerr << kProgram << ": cannot listen on " << options.bindAddress << " port " << options.port
                  << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << "\n";
        return 1;
    }
    const std::string shownAddress =
        options.bindAddress.find(':') != std::string::npos ? "[" + options.bindAddress + "]" : options.bindAddress;
    logLine(std::string("listening on ") + (tls ? "https://" : "http://") + shownAddress + ":" + std::to_string(port) +
            " (version code " + options.versionApiCode + ", announcement code " + options.announcementApiCode +
            (tls ? ", certificate " + options.tlsCertFile : std::string()) + ")");
    if (!options.readyFile.empty() && !writeReadyFile(options.readyFile, port)) {
        std::cerr << kProgram << ": cannot write the ready file " << options.readyFile << "\n";
        return 1;
    }

    std::atomic<bool> serverEnded{false};
    std::thread serverThread([&server, &serverEnded] {
        server.listen_after_bind();
        serverEnded = true;
    });

    int exitStatus = 0;
    const timespec pollInterval{0, 200L * 1000 * 1000};
    while (true) {
        const int signal = sigtimedwait(&stopSignals, nullptr, &pollInterval);
        if (signal == SIGINT || signal == SIGTERM) {
            logLine(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
            break;
        }
        if (serverEnded) {
            logLine("the server stopped on its own");
            exitStatus = 1;
            break;
        }
    }
    // stop() does nothing until the accept loop has started, so a signal
    // that came right after start-up waits for it.
    while (!server.is_running() && !serverEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
    serverThread.join();
    if (!options.readyFile.empty()) std::remove(options.readyFile.c_str());
    return exitStatus;
}

}  // namespace

int main(int argc, char** argv) {
    // Everything inside the try: building the defaults and parsing allocate.
    try {
        const ServerOptions defaults = builtInDefaults();
        const auto parsed = appcheck::parseServerOptions(std::vector<std::string>(argv + 1, argv + argc), defaults);
        if (const auto* error = std::get_if<std::string>(&parsed)) {
            std::cerr << kProgram << ": " << *error << "\n";
            return 2;
        }
        const auto& options = std::get<ServerOptions>(parsed);
        if (options.showHelp) {
            std::cout << appcheck::serverUsage(defaults);
            return 0;
        }
        return run(options);
    } catch (const std::exception& error) {
        std::cerr << kProgram << ": " << error.what() << "\n";
        return 1;
    }
}
