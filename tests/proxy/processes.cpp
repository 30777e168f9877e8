#include "tests/proxy/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/loopback.h"
#include "tests/support/service_fixture.h"
#include "tests/support/test_key.h"

extern char** environ;

namespace appcheck::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

std::uint16_t freePort() {
    ResolvedAddress bound;
    UniqueFd socket = boundSocket("127.0.0.1", 0, bound);
    if (!socket) throw std::runtime_error("no free port on 127.0.0.1");
    return portOf(bound);
}

bool accepts(std::uint16_t port) {
    const ResolvedAddress address = addressOf("127.0.0.1", port);
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return socket && ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0;
}

bool waitForText(const std::string& path, std::string_view text, int occurrences) {
    const auto giveUp = Clock::now() + 20s;
    for (;;) {
        const std::string contents = readFile(path);
        int found = 0;
        for (std::size_t at = contents.find(text); at != std::string::npos; at = contents.find(text, at + 1)) ++found;
        if (found >= occurrences) return true;
        if (Clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::string& logFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + arguments[0]);
    }
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
    if (pid_ < 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ChildProcess::kill() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

void ChildProcess::stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    const auto giveUp = Clock::now() + 5s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= giveUp) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
}

DevService::DevService(const std::string& certificatePem, const std::string& keyPem) {
    const Settings settings = testSettings(testKey(), "http://127.0.0.1");
    std::vector<std::string> arguments{APPCHECK_DEVSERVER,
                                       "--port",
                                       "0",
                                       "--ready-file",
                                       dir_.file("ready"),
                                       "--key",
                                       dir_.write("service-key.pem", testKey().privatePem()),
                                       "--app-key",
                                       settings.appKey,
                                       "--version-code",
                                       settings.versionApiCode,
                                       "--announcement-code",
                                       settings.announcementApiCode};
    if (certificatePem.empty()) {
        arguments.emplace_back("--plain");
    } else {
        arguments.insert(arguments.end(), {"--tls-cert", dir_.write("server.pem", certificatePem), "--tls-key",
                                           dir_.write("server-key.pem", keyPem)});
    }
    process_ = std::make_unique<ChildProcess>(arguments, dir_.file("service.log"));
    const auto giveUp = Clock::now() + 20s;
    while (Clock::now() < giveUp && process_->running()) {
        const std::string ready = readFile(dir_.file("ready"));
        if (!ready.empty() && ready.back() == '\n') {
            port_ = static_cast<std::uint16_t>(std::stoi(ready));
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("the development service did not start: " + readFile(dir_.file("service.log")));
}

DevService::~DevService() {
    if (process_) process_->stop();
}

}  // namespace appcheck::test
