// The transport against a second TLS implementation: gnutls-serv, started by
// the test as a process of its own with certificates made at test time. It
// listens on every address, so the program runs itself in a network
// namespace of its own (tests/netns/run_in_netns.sh), where only loopback
// exists; where no namespace can be made, every case skips and says why.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_client.h"
#include "tests/support/fetch.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

extern char** environ;

namespace appcheck {
namespace {

using test::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A server program, its output to a log file, stopped (and reaped) when the
// object goes.
class ServerProcess {
public:
    ServerProcess(std::vector<std::string> words, const std::string& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ServerProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto giveUp = Clock::now() + 5s;
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() > giveUp) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits (at most 10 s) until the server accepts connections on port.
    bool listening(std::uint16_t port) {
        const auto giveUp = Clock::now() + 10s;
        while (pid_ > 0 && Clock::now() < giveUp) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            const ResolvedAddress address = test::addressOf("127.0.0.1", port);
            UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (probe &&
                ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

// A port nothing listens on in this namespace.
std::uint16_t freePort() {
    const test::Listener listener("127.0.0.1");
    return listener.ok() ? listener.port() : 0;
}

struct GnutlsCase {
    const char* name;
    const char* priority;  // gnutls-serv --priority
    const char* protocol;  // what the client's trace names
};

void PrintTo(const GnutlsCase& c, std::ostream* out) { *out << c.name; }

class AgainstGnutlsServ : public ::testing::TestWithParam<GnutlsCase> {
protected:
    void SetUp() override {
        const char* state = std::getenv("APPCHECK_NETNS");
        if (state == nullptr || std::string(state) != "ready") {
            const char* reason = std::getenv("APPCHECK_NETNS_REASON");
            GTEST_SKIP() << "no network namespace of our own: "
                         << (reason ? reason : "not run through run_in_netns.sh");
        }
    }
};

TEST_P(AgainstGnutlsServ, FetchesTheWholeAnswer) {
    const GnutlsCase& c = GetParam();
    TempDir work;
    const test::TestCa ca("appcheck gnutls test CA");
    test::CertificateFields fields = test::serverFields({"localhost"}, {"127.0.0.1"});
    fields.keyAlgorithm = "ED25519";
    const test::TestCertificate leaf = ca.issue(fields);
    // Many records' worth, each at most 512 bytes from the client's side
    // (the limit gnutls-serv advertises).
    std::string body(100000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    const std::string certificate = work.write("leaf.pem", leaf.certificatePem());
    const std::string key = work.write("leaf.key", leaf.keyPem());
    const std::string data = work.write("body", body);
    const std::string log = work.file("gnutls-serv.log");

    const std::uint16_t port = freePort();
    ASSERT_NE(0, port);
    ServerProcess server(
        {APPCHECK_GNUTLS_SERV, "--http", "--port", std::to_string(port), "--x509certfile", certificate, "--x509keyfile",
         key, "--httpdata", data, "--recordsize", "512", "--priority", c.priority, "--disable-client-cert"},
        log);
    ASSERT_TRUE(server.listening(port)) << readFile(log);

    HttpClient client{Environment::real()};
    client.timeout = 10s;
    client.setTlsTrust(test::trustOf(ca.certificatePem()));
    std::vector<std::string> trace;
    client.trace = [&trace](const std::string& line) { trace.push_back(line); };
    const test::Fetched result = test::fetch(client, "https://localhost:" + std::to_string(port) + "/");
    ASSERT_TRUE(result.failure.ok()) << toString(result.failure.error) << ": " << result.failure.detail << "\n"
                                     << readFile(log);
    EXPECT_EQ(200, result.response.status);
    EXPECT_EQ(body, result.body);
    bool sawProtocol = false;
    for (const std::string& line : trace) {
        if (line.rfind("TLS handshake", 0) == 0 &&
            line.find(std::string(": ") + c.protocol + ",") != std::string::npos) {
            sawProtocol = true;
        }
    }
    EXPECT_TRUE(sawProtocol) << testing::PrintToString(trace);
    client.closeConnection();
}

INSTANTIATE_TEST_SUITE_P(Versions, AgainstGnutlsServ,
                         ::testing::Values(GnutlsCase{"Tls13", "NORMAL:-VERS-ALL:+VERS-TLS1.3", "TLSv1.3"},
                                           GnutlsCase{"Tls12", "NORMAL:-VERS-ALL:+VERS-TLS1.2", "TLSv1.2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Re-runs this program through run_in_netns.sh, unless it already runs
// there (or was told it cannot). Listing the cases needs no namespace.
void enterNamespace(int argc, char** argv) {
    if (std::getenv("APPCHECK_NETNS") != nullptr) return;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--gtest_list_tests") return;
    }
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return;
    std::vector<std::string> words = {"/bin/sh", APPCHECK_NETNS_SCRIPT, self};
    for (int i = 1; i < argc; ++i) words.push_back(argv[i]);
    std::vector<char*> args;
    for (std::string& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    ::execv("/bin/sh", args.data());
    ::setenv("APPCHECK_NETNS", "unavailable", 1);
    ::setenv("APPCHECK_NETNS_REASON", "cannot run /bin/sh " APPCHECK_NETNS_SCRIPT, 1);
}

}  // namespace
}  // namespace appcheck

int main(int argc, char** argv) {
    appcheck::enterNamespace(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
