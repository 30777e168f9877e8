/*
 * Serves fixed HTTP answers over loopback from a forked child process. The parent builds the whole
 * answer table and opens the listener before forking, so it already knows the port and the child
 * only has to look up messages. The child then takes one connection at a time: it reads the
 * request head, finds the target in the table, sends the stored bytes and closes.
 */
#include "bench/loopback_server.h"

#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace appcheck::bench {
namespace {

constexpr std::size_t kChunkedSmallPiece = 256;
constexpr std::size_t kChunkedLargePiece = 16 * 1024;
constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr int kBacklog = 512;

std::string bodyOf(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
}

// The request target of the request head on descriptor, or "" when the peer
// sent no complete head.
std::string readTarget(int descriptor) {
    std::string head;
    char buffer[4096];
    // Searches the whole head collected so far, so a blank line split across two reads is still
    // found.
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > kMaxRequestHead) return {};
        const ssize_t got = ::recv(descriptor, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return {};
        head.append(buffer, static_cast<std::size_t>(got));
    }
    // For "GET /length-1k HTTP/1.1" the spaces are at 3 and 14, which gives the 10 characters from
    // index 4.
    const std::size_t start = head.find(' ');
    if (start == std::string::npos) return {};
    const std::size_t end = head.find(' ', start + 1);
    if (end == std::string::npos) return {};
    return head.substr(start + 1, end - start - 1);
}

}  // namespace

std::string buildAnswer(const FixedAnswer& answer) {
    const std::string body = bodyOf(answer.bodyBytes);
    std::string message = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    if (!answer.chunked) {
        message += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return message;
    }
    message += "Transfer-Encoding: chunked\r\n\r\n";
    // 1024 bytes go out as 4 chunks of 256, and 8 MiB as 512 chunks of 16 KiB.
    const std::size_t piece = answer.bodyBytes <= 64 * 1024 ? kChunkedSmallPiece : kChunkedLargePiece;
    return message + test::chunkedBody(body, piece);
}

AnswerTable buildAnswers() {
    AnswerTable answers;
    for (const FixedAnswer& answer : kAnswers) answers.emplace(answer.path, buildAnswer(answer));
    return answers;
}

void serveForever(int listener, const AnswerTable& answers) {
    const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        const std::string target = readTarget(connection);
        // Without a complete head the connection is closed unanswered; an unknown path gets the
        // 404.
        if (!target.empty()) {
            const auto found = answers.find(target);
            test::sendAll(connection, found != answers.end() ? found->second : notFound);
        }
        ::close(connection);
    }
}

ForkedServer::ForkedServer() {
    // Built before the fork: the first connection must not wait for them.
    const AnswerTable answers = buildAnswers();
    const test::Listener listener("127.0.0.1", 0, kBacklog);
    // Leaves child_ at -1, so running() is false.
    if (!listener.ok()) return;
    port_ = listener.port();
    child_ = ::fork();
    // The child never leaves this constructor, since serveForever() does not return.
    if (child_ == 0) serveForever(listener.socket.get(), answers);
}

ForkedServer::~ForkedServer() {
    // The check matters: kill() with -1 would signal every process this user may signal.
    if (child_ > 0) {
        ::kill(child_, SIGTERM);
        ::waitpid(child_, nullptr, 0);
    }
}

std::string ForkedServer::baseUrl() const { return test::loopbackUrl(port_); }

}  // namespace appcheck::bench
