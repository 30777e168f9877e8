// The real appcheck-devserver executable on an ephemeral loopback port, plain
// and over TLS with a CA made for the test: the endpoints over one kept-alive
// connection, then a stop signal.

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
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tests/support/client_side.h"
#include "tests/support/temp_dir.h"

// Spawns the server as a child process, with its key, notice, certificates and log in a temporary
// directory, and talks to it through a small HTTP client written on raw sockets and OpenSSL. The
// input files must be in place before the spawn. The port is known once the service has written
// its ready file, and waitForPort turns that text into the number Connection needs. The checks
// then run on the answers, the exit status and the stderr log. Failed assertions return early and
// rely on destructors to kill the child and close the sockets.
extern char** environ;

namespace appcheck {
namespace {

using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::openAnswer;
using test::signedQuery;
using test::testKey;

constexpr const char* kAppKey = "0fabf4db4fc9e28984e52b5d08b5f9df";
// The two codes have to differ: each is the path of its own endpoint, and the server refuses equal
// ones.
constexpr const char* kVersionCode = "A1B2C3D4E5F60718";
constexpr const char* kAnnouncementCode = "0718E5F6C3D4A1B2";
// Distinctive text, because it is looked for twice: in the answer, which must echo it, and in the
// log, which must not hold it.
constexpr const char* kNonce = "processtestnonceabcdefghijklmnop";
// Bounds one wait for a child: for its ready file or for its exit.
constexpr auto kDeadline = 10s;

// Sole owner of a descriptor. A negative number means none, so the result of a failed socket call
// can be passed straight in and the destructor skips it.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // in between.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A child process that is killed and reaped if the test leaves early.
class ChildProcess {
public:
    // Stdout is discarded and stderr goes to stderrPath. A failed spawn is not thrown: it leaves
    // pid_ at -1, which started() reports.
    ChildProcess(const std::vector<std::string>& arguments, const std::string& stderrPath) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // Truncated at each start, so a path used for several runs in turn holds the output of the
        // latest one alone.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<char*> argv;
        // The pointers borrow from arguments, which outlives the spawn call; the list must end
        // with a null pointer.
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // Returns the error number instead of setting errno. A name without a slash, such as
        // openssl, is looked up in PATH, while a full path is used as it is. The child inherits
        // this test's environment.
        const int error = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) pid_ = -1;
    }
    ~ChildProcess() {
        // Once status_ is set the child has been reaped and its pid may belong to another process,
        // so it must not be signalled any more.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Not const: asking may reap the child and store its status.
    bool running() {
        poll();
        return started() && !status_;
    }
    // Call it only after started() was true: kill with pid -1 would address every process this
    // user may signal.
    void signal(int number) const { ::kill(pid_, number); }

    // The raw wait status, or nullopt if it has not ended within the deadline.
    std::optional<int> waitForExit(std::chrono::milliseconds deadline) {
        // Polls every 10 ms on the steady clock, which clock changes do not move. A child that
        // misses the deadline is left running for the destructor to kill.
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!poll() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        return status_;
    }

private:
    // True once the child has ended. A child can be reaped just once, so the status is kept and
    // later calls answer from it without another waitpid.
    bool poll() {
        if (status_ || pid_ <= 0) return status_.has_value();
        int status = 0;
        // With WNOHANG waitpid returns 0 while the child still runs, so only a match with pid_
        // means that status was filled in.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
    }

    pid_t pid_ = -1;
    // The raw wait status, empty until the child is reaped. It also tells the destructor whether
    // there is still something to kill.
    std::optional<int> status_;
};

// A missing file reads as an empty string, which waitForPort takes to mean not written yet.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The stream is flushed and closed on return, so a child spawned next can read the whole text.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// The port from the ready file, once the service has written it.
std::optional<int> waitForPort(ChildProcess& child, const std::string& readyFile) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    // Also stops when the child has ended, so a service that refuses its arguments fails the test
    // at once instead of after the full deadline.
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

// Deleters that let unique_ptr release the OpenSSL objects through the library's own free
// functions.
struct SslContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// One TCP connection to the service on 127.0.0.1, with TLS on top when the
// test trusts a CA; every read and write is bounded by socket timeouts.
class Connection {
public:
    // On a failed socket or connect connected_ stays false; there is no other report, so tests
    // check connected() before they go on.
    explicit Connection(int port) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (socket_.get() < 0) return;
        // Ten seconds for each single call, not for a whole answer. Set before connect, which on
        // Linux the send timeout bounds as well.
        const timeval timeout{10, 0};
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Network byte order: port 18080 is 0x46A0 and goes out as the bytes 46 A0.
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    bool connected() const { return connected_; }

    // The TLS handshake, checking the certificate against caFile and the
    // address 127.0.0.1.
    bool startTls(const std::string& caFile) {
        context_.reset(SSL_CTX_new(TLS_client_method()));
        // The system's CAs are not loaded, so caFile alone decides which certificates pass. That
        // is what makes the handshake with the second CA fail.
        if (!context_ || SSL_CTX_load_verify_locations(context_.get(), caFile.c_str(), nullptr) != 1) return false;
        // Without this a client handshake completes even when the chain does not verify.
        SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
        ssl_.reset(SSL_new(context_.get()));
        if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.get()) != 1) return false;
        // Must come before the handshake. It is matched against the IP entry in the certificate's
        // subjectAltName, not against its common name.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), "127.0.0.1");
        return SSL_connect(ssl_.get()) == 1 && SSL_get_verify_result(ssl_.get()) == X509_V_OK;
    }

    // True only if the whole text went out; a short write counts as a failure and is not
    // continued.
    bool write(const std::string& data) {
        if (ssl_)
            return SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the whole test program.
        return ::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }

    // Bytes read, 0 at the end of the stream, -1 on an error or a timeout.
    long read(char* buffer, std::size_t size) {
        if (ssl_) {
            const int received = SSL_read(ssl_.get(), buffer, static_cast<int>(size));
            if (received > 0) return received;
            // Zero is reported only for a proper TLS close. A connection that drops without the
            // closing message counts as an error.
            return SSL_get_error(ssl_.get(), received) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        return static_cast<long>(::recv(socket_.get(), buffer, size, 0));
    }

    // All that arrives until the peer closes, times out or sends more than
    // limit bytes.
    std::string readAll(std::size_t limit = 1 << 16) {
        std::string data;
        char buffer[4096];
        long received = 0;
        // The limit is checked before each read, so the result can pass it by up to 4095 bytes: at
        // 65535 bytes one more read of 4096 is still allowed.
        while (data.size() < limit && (received = read(buffer, sizeof buffer)) > 0) {
            data.append(buffer, static_cast<std::size_t>(received));
        }
        return data;
    }

    // One GET with the target sent byte for byte; the connection stays open
    // for the next one unless close asks the service to end it.
    std::optional<HttpAnswer> get(const std::string& target, bool close = false) {
        // The target is not escaped here, so the caller passes it already encoded and a "+"
        // reaches the service as a "+".
        const std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
        if (!write(request)) return std::nullopt;
        std::string response;
        char buffer[4096];
        std::size_t headerEnd = std::string::npos;
        // Headers may arrive in several pieces, and the last piece may already carry part of the
        // body, so everything is collected in response first.
        while ((headerEnd = response.find("\r\n\r\n")) == std::string::npos) {
            const long received = read(buffer, sizeof buffer);
            // A peer that never sends the blank line is given up after 64 KiB.
            if (received <= 0 || response.size() > (1 << 16)) return std::nullopt;
            response.append(buffer, static_cast<std::size_t>(received));
        }
        if (response.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
        // Keeps the line break after the last header, so a number in that header still has an end
        // for strtoul to stop at.
        const std::string head = response.substr(0, headerEnd + 2);
        // The leading line break makes the name match from its first letter, so X-Content-Length
        // is not taken for it. The match is case-sensitive, and an answer without this header,
        // such as a chunked one, is refused.
        const std::size_t length = head.find("\r\nContent-Length: ");
        if (length == std::string::npos) return std::nullopt;
        // 18 is the length of the searched text: 2 for the line break, 14 for the name, 2 for the
        // colon and space.
        const std::size_t bodySize = std::strtoul(head.c_str() + length + 18, nullptr, 10);
        std::string body = response.substr(headerEnd + 4);
        while (body.size() < bodySize) {
            const long received = read(buffer, sizeof buffer);
            if (received <= 0) return std::nullopt;
            body.append(buffer, static_cast<std::size_t>(received));
        }
        // Requests are sent one at a time, so bytes beyond the announced length belong to no other
        // answer and make this one wrong.
        if (body.size() != bodySize) return std::nullopt;
        // The status follows the nine characters checked above: in "HTTP/1.1 404" it starts at
        // offset 9.
        return HttpAnswer{std::atoi(response.c_str() + 9), body};
    }

private:
    // The order of these members matters. They are destroyed from the last up, so the TLS session
    // and its context are gone before the socket is closed.
    FileDescriptor socket_;
    bool connected_ = false;
    std::unique_ptr<SSL_CTX, SslContextFree> context_;
    std::unique_ptr<SSL, SslFree> ssl_;
};

// Runs the openssl command to its end; true when it succeeded.
bool runOpenssl(const TempDir& dir, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "openssl");
    // Each run overwrites openssl.log. As makeCertificates stops at the first failure, the log
    // then shows the command that failed.
    ChildProcess openssl(arguments, dir.file("openssl.log"));
    const std::optional<int> status = openssl.waitForExit(kDeadline);
    // False as well for a command that was not started, ran past the deadline or was killed by a
    // signal.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// A CA (ca.pem) and a certificate for 127.0.0.1 that it signed (server.pem,
// server-key.pem), plus a second CA (other-ca.pem) that signed nothing here.
bool makeCertificates(const TempDir& dir) {
    writeFile(dir.file("tls.cnf"),
              "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = devserver test\n"
              "[ca_ext]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign\n"
              "[server_ext]\nbasicConstraints = critical, CA:FALSE\nextendedKeyUsage = serverAuth\n"
              "subjectAltName = IP:127.0.0.1\n");
    // The file name also becomes the common name, so the two CAs differ in name as well as in key.
    // The -nodes option leaves the keys unencrypted, as nobody is there to type a passphrase.
    const auto makeCa = [&](const char* name, const char* key) {
        return runOpenssl(dir, {"req", "-x509", "-config", dir.file("tls.cnf"), "-extensions", "ca_ext", "-newkey",
                                "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir.file(key), "-out",
                                dir.file(name), "-days", "2", "-subj", std::string("/CN=") + name});
    };
    // The CA comes first because its key signs the server request. The IP address comes from the
    // extensions section given when signing, and startTls would refuse a certificate without it.
    return makeCa("ca.pem", "ca-key.pem") && makeCa("other-ca.pem", "other-ca-key.pem") &&
           runOpenssl(dir, {"req", "-new", "-config", dir.file("tls.cnf"), "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir.file("server-key.pem"), "-out",
                            dir.file("server.csr"), "-subj", "/CN=127.0.0.1"}) &&
           runOpenssl(dir, {"x509", "-req", "-in", dir.file("server.csr"), "-CA", dir.file("ca.pem"), "-CAkey",
                            dir.file("ca-key.pem"), "-set_serial", "7", "-days", "2", "-extfile", dir.file("tls.cnf"),
                            "-extensions", "server_ext", "-out", dir.file("server.pem")});
}

// The arguments common to the tests. Port 0 lets the system pick a free one, so parallel runs do
// not collide. Callers write key.pem and notice.txt themselves and append further flags, of which
// a later one overrides an earlier one.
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

// The whole life of one service: start, two good requests, an unknown one, stop, then its log. It
// returns void because the ASSERT macros need that; a caller sees a failure through the test
// framework, not a result.
void serveThenStop(int stopSignal, bool tls) {
    // Declared before the service, so the directory outlives the process that uses it.
    const TempDir dir;
    const PrivateKey& key = testKey();
    const std::string publicPem = key.publicPem();
    writeFile(dir.file("key.pem"), key.privatePem());
    // Two lines with a final line break; the answer below is expected to keep the inner break and
    // drop the final one.
    writeFile(dir.file("notice.txt"), "停机维护\n请稍后再试\n");
    std::vector<std::string> arguments = serviceArguments(dir);
    // Plain unless asked: the build's own default may be https.
    if (!tls) arguments.push_back("--plain");
    if (tls) {
        ASSERT_TRUE(makeCertificates(dir)) << readFile(dir.file("openssl.log"));
        arguments.insert(arguments.end(),
                         {"--tls-cert", dir.file("server.pem"), "--tls-key", dir.file("server-key.pem")});
    }

    ChildProcess service(arguments, dir.file("stderr"));
    ASSERT_TRUE(service.started());
    const std::optional<int> port = waitForPort(service, dir.file("ready"));
    ASSERT_TRUE(port) << readFile(dir.file("stderr"));

    // A query holding "+", which a form-decoding server would turn into a space.
    std::string query;
    const auto makeQuery = [&] {
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        return signedQuery({{"safe_code", kNonce}, {"t", std::to_string(now)}}, publicPem, kAppKey);
    };
    // Whether a query holds a "+" is left to chance, so new ones are made, up to 100, until one
    // does. The last one then serves all three requests.
    for (int attempt = 0; attempt < 100 && query.find('+') == std::string::npos; ++attempt) query = makeQuery();
    ASSERT_NE(query.find('+'), std::string::npos);

    // Both endpoints and an unknown one over one connection, as the client
    // sends its two queries.
    Connection connection(*port);
    ASSERT_TRUE(connection.connected());
    if (tls) {
        ASSERT_TRUE(connection.startTls(dir.file("ca.pem"))) << readFile(dir.file("stderr"));
    }
    struct Case {
        const char* code;
        const char* msg;
    };
    for (const Case& c : {Case{kVersionCode, "2.0"}, Case{kAnnouncementCode, "停机维护\n请稍后再试"}}) {
        const std::optional<HttpAnswer> answer = connection.get(std::string("/") + c.code + "?" + query);
        ASSERT_TRUE(answer) << c.code;
        EXPECT_EQ(answer->status, 200) << c.code;
        const Json::Value json = openAnswer(answer->body, publicPem);
        // The HTTP status and the code inside the opened answer are separate values, and both have
        // to be 200.
        EXPECT_EQ(json["code"].asInt(), 200) << c.code << " " << json["msg"].asString();
        EXPECT_EQ(json["msg"].asString(), c.msg);
        // The value sent in the query comes back unchanged, which ties the answer to this request.
        EXPECT_EQ(json["safe_code"].asString(), kNonce);
    }
    // The query is a good one, so the 404 comes from the path alone.
    const std::optional<HttpAnswer> unknown = connection.get("/FFFFFFFFFFFFFFFF?" + query, true);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(connection.readAll(), "") << "the service kept the connection after Connection: close";

    service.signal(stopSignal);
    const std::optional<int> status = service.waitForExit(kDeadline);
    ASSERT_TRUE(status) << "still running after the signal";
    // A process ended by the signal itself would fail WIFEXITED; status 0 shows that the service
    // caught it and shut down in order.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    // A leftover ready file would announce a port on which nobody listens.
    EXPECT_FALSE(fs::exists(dir.file("ready")));

    // Read after the exit, so the lines written during shutdown are in it too.
    const std::string log = readFile(dir.file("stderr"));
    // Loopback unless told otherwise.
    EXPECT_NE(log.find(std::string("listening on ") + (tls ? "https" : "http") +
                       "://127.0.0.1:" + std::to_string(*port) + " "),
              std::string::npos)
        << log;
    // The status follows the code directly, so the line shows the path without its query.
    EXPECT_NE(log.find(std::string("GET /") + kVersionCode + " 200 version ok\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("GET /") + kAnnouncementCode + " 200 announcement ok\n"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /FFFFFFFFFFFFFFFF 404 unknown endpoint\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(kAppKey), std::string::npos) << "the log shows the app key";
    EXPECT_EQ(log.find(kNonce), std::string::npos) << "the log shows a decrypted value";
    EXPECT_EQ(log.find("PRIVATE"), std::string::npos) << "the log shows the private key";
}

TEST(DevserverProcess, ServesAndStopsOnSigterm) { serveThenStop(SIGTERM, false); }

TEST(DevserverProcess, ServesAndStopsOnSigint) { serveThenStop(SIGINT, false); }

TEST(DevserverProcess, ServesHttpsAndStopsOnSigterm) { serveThenStop(SIGTERM, true); }

// Clients that keep their connections open after a request (a fleet of
// tests, applications between calls) hold no one else up: a new client is
// answered at once while 60 kept connections idle.
TEST(DevserverProcess, IdleKeptConnectionsStarveNoNewClient) {
    constexpr int kIdleClients = 60;
    const TempDir dir;
    writeFile(dir.file("key.pem"), testKey().privatePem());
    writeFile(dir.file("notice.txt"), "公告");
    std::vector<std::string> arguments = serviceArguments(dir);
    // The 30 second timeout is far above the 2 seconds allowed per answer. An answer that had to
    // wait for an idle connection to time out would therefore fail the check.
    arguments.insert(arguments.end(), {"--plain", "--read-timeout", "30"});
    ChildProcess service(arguments, dir.file("stderr"));
    ASSERT_TRUE(service.started());
    const std::optional<int> port = waitForPort(service, dir.file("ready"));
    ASSERT_TRUE(port) << readFile(dir.file("stderr"));

    // Held by pointer because a Connection can be neither copied nor moved, and kept in the vector
    // so the sockets stay open to the end of the test.
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < kIdleClients; ++i) {
        idle.push_back(std::make_unique<Connection>(*port));
        ASSERT_TRUE(idle.back()->connected());
        const auto start = std::chrono::steady_clock::now();
        // An unknown path is enough: the 404 needs no signed query, and the connection stays open
        // since close is not asked for.
        const std::optional<HttpAnswer> answer = idle.back()->get("/FFFFFFFFFFFFFFFF");
        ASSERT_TRUE(answer) << "client " << i;
        ASSERT_LT(std::chrono::steady_clock::now() - start, 2s) << "client " << i << " waited for a worker";
    }
    Connection fresh(*port);
    ASSERT_TRUE(fresh.connected());
    const auto start = std::chrono::steady_clock::now();
    const std::optional<HttpAnswer> answer = fresh.get("/FFFFFFFFFFFFFFFF");
    // Taken before the assertions, so that it measures the request alone.
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_LT(took, 2s) << "a new client waited behind idle kept connections";
}

// What other peers do to the TLS port: a plain request gets no HTTP answer,
// a client trusting another CA refuses the certificate, a peer that says
// nothing holds no one else up, and the service goes on answering.
TEST(DevserverProcess, TlsPortAnswersOnlyTls) {
    const TempDir dir;
    writeFile(dir.file("key.pem"), testKey().privatePem());
    writeFile(dir.file("notice.txt"), "公告");
    ASSERT_TRUE(makeCertificates(dir)) << readFile(dir.file("openssl.log"));
    std::vector<std::string> arguments = serviceArguments(dir);
    arguments.insert(arguments.end(), {"--tls-cert", dir.file("server.pem"), "--tls-key", dir.file("server-key.pem")});
    ChildProcess service(arguments, dir.file("stderr"));
    ASSERT_TRUE(service.started());
    const std::optional<int> port = waitForPort(service, dir.file("ready"));
    ASSERT_TRUE(port) << readFile(dir.file("stderr"));

    // Opened first and held to the end without sending a byte. A service that waited for its
    // handshake before serving others would hang the clients below.
    Connection silent(*port);
    ASSERT_TRUE(silent.connected());

    Connection plain(*port);
    ASSERT_TRUE(plain.connected());
    ASSERT_TRUE(plain.write("GET /" + std::string(kVersionCode) + "?a=b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string reply = plain.readAll();
    // The service may close at once or send a TLS alert first; either passes, as long as no HTTP
    // text comes back.
    EXPECT_EQ(reply.find("HTTP/"), std::string::npos) << reply;

    Connection distrusting(*port);
    ASSERT_TRUE(distrusting.connected());
    // The refusal happens on the client's side, which also shows that startTls really checks the
    // chain.
    EXPECT_FALSE(distrusting.startTls(dir.file("other-ca.pem")));

    Connection trusting(*port);
    ASSERT_TRUE(trusting.connected());
    ASSERT_TRUE(trusting.startTls(dir.file("ca.pem")));
    const std::optional<HttpAnswer> answer = trusting.get("/FFFFFFFFFFFFFFFF");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    // The failed handshakes above must not have ended the process.
    EXPECT_TRUE(service.running());
}

TEST(DevserverProcess, RefusesToStartWithoutAUsableKeyOrPort) {
    const TempDir dir;
    writeFile(dir.file("key.pem"), testKey().privatePem());
    writeFile(dir.file("public.pem"), testKey().publicPem());
    writeFile(dir.file("notice.txt"), "公告");
    ASSERT_TRUE(makeCertificates(dir)) << readFile(dir.file("openssl.log"));

    // A port that is taken for as long as this test runs.
    const FileDescriptor taken(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    // The port is left at 0, so bind picks a free one and getsockname below reads back which.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);
    ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string takenPort = std::to_string(ntohs(address.sin_port));

    struct Case {
        std::vector<std::string> extra;  // after the working arguments, so they win
        // 2 for arguments that are wrong in themselves, 1 for well-formed ones that fail on a
        // file, a key or a port.
        int wantStatus;
        const char* wantInStderr;
    };
    const Case cases[] = {
        {{"--key", dir.file("missing.pem")}, 1, "cannot read the key file"},
        {{"--key", dir.file("public.pem")}, 1, "holds no RSA private key"},
        {{"--port", takenPort}, 1, "cannot listen on 127.0.0.1 port"},
        {{"--port", "http"}, 2, "--port"},
        {{"--announcement-file", dir.file("missing.txt")}, 1, "cannot read the announcement file"},
        {{"--tls-cert", dir.file("server.pem")}, 2, "--tls-cert and --tls-key go together"},
        {{"--tls-cert", dir.file("missing.pem"), "--tls-key", dir.file("server-key.pem")},
         1,
         "cannot read the TLS file"},
        // A certificate with another key: the handshake could never succeed.
        {{"--tls-cert", dir.file("server.pem"), "--tls-key", dir.file("ca-key.pem")}, 1, "matching private key"},
        {{"--tls-cert", dir.file("key.pem"), "--tls-key", dir.file("key.pem")}, 1, "matching private key"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = serviceArguments(dir);
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        ChildProcess service(arguments, dir.file("stderr"));
        ASSERT_TRUE(service.started());
        // A service that wrongly starts would run until the deadline; the missing status then
        // fails the test and the destructor kills it.
        const std::optional<int> status = service.waitForExit(kDeadline);
        ASSERT_TRUE(status) << c.extra.front() << " " << c.extra.back() << ": still running";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.wantStatus)
            << c.extra.back() << ": wait status " << *status;
        const std::string log = readFile(dir.file("stderr"));
        EXPECT_NE(log.find(c.wantInStderr), std::string::npos) << log;
        // No ready file may appear for a start that failed, or a waiting script would take the
        // service as up.
        EXPECT_FALSE(fs::exists(dir.file("ready"))) << c.extra.back();
    }
}

}  // namespace
}  // namespace appcheck
