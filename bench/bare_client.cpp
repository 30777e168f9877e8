// The floor of the whole run: what any client of the service must spend, and
// nothing else. One TCP connection, one TLS handshake verifying the server
// against the given CA (TLS 1.2 at least, ALPN http/1.1, the address or name
// checked, as appcheck does), then a GET of each URL on that connection, each
// answer read whole. No signing, no opening, no JSON, no settings: libssl and
// libcrypto only, blocking calls.
// Usage: appcheck-bench-bare-client CA_FILE https://HOST:PORT/PATH1 https://HOST:PORT/PATH2
// Exit status 0 when both answers were read.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

struct SslContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct AddressFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct BenchUrl {
    std::string host;  // without brackets
    std::string port = "443";
    std::string path;  // from the first '/'
};

// Just enough to split the two URLs the bench gives it: the floor links
// nothing of the project, its URL reader included.
bool splitBenchUrl(std::string_view text, BenchUrl& url) {
    constexpr std::string_view kScheme = "https://";
    if (text.substr(0, kScheme.size()) != kScheme) return false;
    text.remove_prefix(kScheme.size());
    const std::size_t slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    url.path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
    std::size_t colon = authority.rfind(':');
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        url.host = std::string(authority.substr(1, close - 1));
        colon = close + 1 < authority.size() && authority[close + 1] == ':' ? close + 1 : std::string_view::npos;
    } else {
        url.host = std::string(authority.substr(0, colon));
    }
    if (colon != std::string_view::npos) url.port = std::string(authority.substr(colon + 1));
    return !url.host.empty();
}

bool isAddress(const std::string& host) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

int connectTo(const BenchUrl& url) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) != 0) return -1;
    const std::unique_ptr<addrinfo, AddressFree> list(found);
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, at->ai_addr, at->ai_addrlen) == 0) return fd;
        ::close(fd);
    }
    return -1;
}

bool writeAll(SSL* ssl, const std::string& data) {
    std::size_t written = 0;
    return SSL_write_ex(ssl, data.data(), data.size(), &written) == 1 && written == data.size();
}

// Reads one answer whole: the head, then a Content-Length body or chunks.
// buffer keeps what was read beyond it.
bool readAnswer(SSL* ssl, std::string& buffer) {
    char block[16384];
    const auto more = [&] {
        std::size_t got = 0;
        if (SSL_read_ex(ssl, block, sizeof block, &got) != 1) return false;
        buffer.append(block, got);
        return true;
    };
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!more()) return false;
    }
    std::string head = buffer.substr(0, headEnd + 2);
    buffer.erase(0, headEnd + 4);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        const std::size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        while (buffer.size() < length) {
            if (!more()) return false;
        }
        buffer.erase(0, length);
        return true;
    }
    if (head.find("\r\ntransfer-encoding:") == std::string::npos) return false;
    for (;;) {  // chunked
        std::size_t lineEnd;
        while ((lineEnd = buffer.find("\r\n")) == std::string::npos) {
            if (!more()) return false;
        }
        const std::size_t size = std::strtoul(buffer.c_str(), nullptr, 16);
        if (size == 0) {
            // The last chunk, then trailers up to an empty line.
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n", lineEnd)) == std::string::npos) {
                if (!more()) return false;
            }
            buffer.erase(0, end + 4);
            return true;
        }
        while (buffer.size() < lineEnd + 2 + size + 2) {
            if (!more()) return false;
        }
        buffer.erase(0, lineEnd + 2 + size + 2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s CA_FILE URL1 URL2\n", argv[0]);
        return 2;
    }
    BenchUrl first;
    BenchUrl second;
    if (!splitBenchUrl(argv[2], first) || !splitBenchUrl(argv[3], second) || first.host != second.host ||
        first.port != second.port) {
        std::fprintf(stderr, "two https URLs of one origin are needed\n");
        return 2;
    }

    const std::unique_ptr<SSL_CTX, SslContextFree> context(SSL_CTX_new(TLS_client_method()));
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_alpn_protos(context.get(), kAlpn, sizeof kAlpn) != 0 ||
        SSL_CTX_load_verify_locations(context.get(), argv[1], nullptr) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);

    const Descriptor socket(connectTo(first));
    if (socket.get() < 0) {
        std::fprintf(stderr, "cannot connect to %s port %s\n", first.host.c_str(), first.port.c_str());
        return 1;
    }
    const std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
    if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1) return 1;
    const bool address = isAddress(first.host);
    if (address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), first.host.c_str()) != 1
                : SSL_set_tlsext_host_name(ssl.get(), first.host.c_str()) != 1 ||
                      SSL_set1_host(ssl.get(), first.host.c_str()) != 1) {
        return 1;
    }
    if (SSL_connect(ssl.get()) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }

    std::string buffer;
    for (const BenchUrl* url : {&first, &second}) {
        const std::string request = "GET " + url->path + " HTTP/1.1\r\nHost: " +
                                    (url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host) +
                                    ":" + url->port + "\r\nAccept: */*\r\n\r\n";
        if (!writeAll(ssl.get(), request) || !readAnswer(ssl.get(), buffer)) {
            std::fprintf(stderr, "no whole answer for %s\n", url->path.c_str());
            return 1;
        }
    }
    SSL_shutdown(ssl.get());
    return 0;
}
