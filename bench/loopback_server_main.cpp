// appcheck-bench-server: the fixed-answer loopback server in a process of its
// own, so that strace on a client sees only the client.
// Usage: appcheck-bench-server PORT-FILE
// Listens on 127.0.0.1 at a free port and writes the port to PORT-FILE once
// it accepts connections. Runs until killed.

#include <cstdio>
#include <fstream>

#include "bench/loopback_server.h"
#include "tests/support/loopback.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT-FILE\n", argv[0]);
        return 2;
    }
    const appcheck::bench::AnswerTable answers = appcheck::bench::buildAnswers();
    const appcheck::test::Listener listener("127.0.0.1", 0, 512);
    if (!listener.ok()) {
        std::perror("listen on 127.0.0.1");
        return 1;
    }
    const std::uint16_t port = listener.port();
    const std::string temporary = std::string(argv[1]) + ".tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << port << "\n";
        if (!file.flush()) return 1;
    }
    if (std::rename(temporary.c_str(), argv[1]) != 0) return 1;
    appcheck::bench::serveForever(listener.socket.get(), answers);
}
