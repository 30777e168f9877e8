#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace appcheck::bench {

// The fixed answers, by request path. Every answer is built once and sent
// with one write loop, so the server costs the same for every client.
struct FixedAnswer {
    const char* path;
    std::size_t bodyBytes;
    bool chunked;
};

// 1 KiB bodies (the chunked one in four 256-byte chunks) and 8 MiB bodies
// (the chunked one in 16 KiB chunks).
inline constexpr FixedAnswer kAnswers[] = {
    {"/length-1k", 1024, false},
    {"/chunked-1k", 1024, true},
    {"/length-8m", 8u << 20, false},
    {"/chunked-8m", 8u << 20, true},
};

// The complete response message for one answer.
std::string buildAnswer(const FixedAnswer& answer);

// Every answer of kAnswers, by path.
using AnswerTable = std::map<std::string, std::string, std::less<>>;
AnswerTable buildAnswers();

// Answers one connection at a time: reads the request head, writes the fixed
// answer for its path (404 for any other path), closes. Never returns.
[[noreturn]] void serveForever(int listener, const AnswerTable& answers);

// The server in a child process, stopped when this object goes away.
class ForkedServer {
public:
    ForkedServer();
    ~ForkedServer();
    ForkedServer(const ForkedServer&) = delete;
    ForkedServer& operator=(const ForkedServer&) = delete;

    bool running() const { return child_ > 0; }
    // "http://127.0.0.1:PORT"
    std::string baseUrl() const;

private:
    pid_t child_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace appcheck::bench
