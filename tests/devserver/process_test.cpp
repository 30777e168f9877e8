// The real appcheck-devserver executable on an ephemeral loopback port: one
// exchange per endpoint over a plain socket, then a stop signal.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/devserver/client_side.h"

extern char** environ;

namespace appcheck {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using devserver_test::openAnswer;
using devserver_test::serviceKey;
using devserver_test::signedQuery;

constexpr const char* kAppKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* kVersionCode = "A1B2C3D4E5F60718";
constexpr const char* kAnnouncementCode = "0718E5F6C3D4A1B2";
constexpr const char* kNonce = "processtestnonceabcdefghijklmnop";
constexpr auto kDeadline = 10s;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "devserver_test.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const char* name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A child process that is killed and reaped if the test leaves early.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& arguments, const std::string& stderrPath) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) pid_ = -1;
    }
    ~ChildProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    bool running() {
        poll();
        return started() && !status_;
    }
    void signal(int number) const { ::kill(pid_, number); }

    // The raw wait status, or nullopt if it has not ended within the deadline.
    std::optional<int> waitForExit(std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!poll() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        return status_;
    }

private:
    bool poll() {
        if (status_ || pid_ <= 0) return status_.has_value();
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
};

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// The port from the ready file, once the service has written it.
std::optional<int> waitForPort(ChildProcess& child, const std::string& readyFile) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end && child.running()) {
        const std::string text = readFile(readyFile);
        if (!text.empty()) return std::atoi(text.c_str());
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// One GET over a plain socket with the target sent byte for byte.
std::optional<HttpAnswer> httpGet(int port, const std::string& target) {
    const FileDescriptor socket(::socket(AF_INET, SOCK_STREAM, 0));
    if (socket.get() < 0) return std::nullopt;
    const timeval timeout{10, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;

    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }
    std::string response;
    char buffer[4096];
    ssize_t received = 0;
    while ((received = ::recv(socket.get(), buffer, sizeof buffer, 0)) > 0) {
        response.append(buffer, static_cast<std::size_t>(received));
    }
    if (received < 0) return std::nullopt;  // timed out

    const std::size_t headerEnd = response.find("\r\n\r\n");
    if (response.compare(0, 9, "HTTP/1.1 ") != 0 || headerEnd == std::string::npos) return std::nullopt;
    return HttpAnswer{std::atoi(response.c_str() + 9), response.substr(headerEnd + 4)};
}

std::vector<std::string> serviceArguments(const TempDir& dir) {
    return {APPCHECK_DEVSERVER_EXECUTABLE,
            "--port",
            "0",
            "--ready-file",
            dir.file("ready"),
            "--key",
            dir.file("key.pem"),
            "--app-key",
            kAppKey,
            "--version-code",
            kVersionCode,
            "--announcement-code",
            kAnnouncementCode,
            "--latest-version",
            "2.0",
            "--announcement-file",
            dir.file("notice.txt")};
}

void serveThenStop(int stopSignal) {
    const TempDir dir;
    const PrivateKey& key = serviceKey();
    const std::string publicPem = key.publicPem();
    writeFile(dir.file("key.pem"), key.privatePem());
    writeFile(dir.file("notice.txt"), "停机维护\n请稍后再试\n");

    ChildProcess service(serviceArguments(dir), dir.file("stderr"));
    ASSERT_TRUE(service.started());
    const std::optional<int> port = waitForPort(service, dir.file("ready"));
    ASSERT_TRUE(port) << readFile(dir.file("stderr"));

    // A query holding "+", which a form-decoding server would turn into a space.
    std::string query;
    const auto makeQuery = [&] {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        return signedQuery({{"safe_code", kNonce}, {"t", std::to_string(now)}}, publicPem, kAppKey);
    };
    for (int attempt = 0; attempt < 100 && query.find('+') == std::string::npos; ++attempt) query = makeQuery();
    ASSERT_NE(query.find('+'), std::string::npos);

    struct Case {
        const char* code;
        const char* msg;
    };
    for (const Case& c : {Case{kVersionCode, "2.0"}, Case{kAnnouncementCode, "停机维护\n请稍后再试"}}) {
        const std::optional<HttpAnswer> answer = httpGet(*port, std::string("/") + c.code + "?" + query);
        ASSERT_TRUE(answer) << c.code;
        EXPECT_EQ(answer->status, 200) << c.code;
        const Json::Value json = openAnswer(answer->body, publicPem);
        EXPECT_EQ(json["code"].asInt(), 200) << c.code << " " << json["msg"].asString();
        EXPECT_EQ(json["msg"].asString(), c.msg);
        EXPECT_EQ(json["safe_code"].asString(), kNonce);
    }
    const std::optional<HttpAnswer> unknown = httpGet(*port, "/FFFFFFFFFFFFFFFF?" + query);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);

    service.signal(stopSignal);
    const std::optional<int> status = service.waitForExit(kDeadline);
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_FALSE(fs::exists(dir.file("ready")));

    const std::string log = readFile(dir.file("stderr"));
    // Loopback unless told otherwise.
    EXPECT_NE(log.find("listening on http://127.0.0.1:" + std::to_string(*port) + " "), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("GET /") + kVersionCode + " 200 version ok\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("GET /") + kAnnouncementCode + " 200 announcement ok\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("GET /FFFFFFFFFFFFFFFF 404 unknown endpoint\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(kAppKey), std::string::npos) << "the log shows the app key";
    EXPECT_EQ(log.find(kNonce), std::string::npos) << "the log shows a decrypted value";
    EXPECT_EQ(log.find("PRIVATE"), std::string::npos) << "the log shows the private key";
}

TEST(DevserverProcess, ServesAndStopsOnSigterm) { serveThenStop(SIGTERM); }

TEST(DevserverProcess, ServesAndStopsOnSigint) { serveThenStop(SIGINT); }

TEST(DevserverProcess, RefusesToStartWithoutAUsableKeyOrPort) {
    const TempDir dir;
    writeFile(dir.file("key.pem"), serviceKey().privatePem());
    writeFile(dir.file("public.pem"), serviceKey().publicPem());
    writeFile(dir.file("notice.txt"), "公告");

    // A port that is taken for as long as this test runs.
    const FileDescriptor taken(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);
    ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string takenPort = std::to_string(ntohs(address.sin_port));

    struct Case {
        std::vector<std::string> extra;  // after the working arguments, so they win
        int wantStatus;
        const char* wantInStderr;
    };
    const Case cases[] = {
        {{"--key", dir.file("missing.pem")}, 1, "cannot read the key file"},
        {{"--key", dir.file("public.pem")}, 1, "holds no RSA private key"},
        {{"--port", takenPort}, 1, "cannot listen on 127.0.0.1 port"},
        {{"--port", "http"}, 2, "--port"},
        {{"--announcement-file", dir.file("missing.txt")}, 1, "cannot read the announcement file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = serviceArguments(dir);
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        ChildProcess service(arguments, dir.file("stderr"));
        ASSERT_TRUE(service.started());
        const std::optional<int> status = service.waitForExit(kDeadline);
        ASSERT_TRUE(status) << c.extra.front() << " " << c.extra.back() << ": still running";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.wantStatus)
            << c.extra.back() << ": wait status " << *status;
        const std::string log = readFile(dir.file("stderr"));
        EXPECT_NE(log.find(c.wantInStderr), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(dir.file("ready"))) << c.extra.back();
    }
}

}  // namespace
}  // namespace appcheck
