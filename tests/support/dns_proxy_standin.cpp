/*
 * Plays the part of netd's DNS proxy on a Unix socket, answering getaddrinfo requests from a fixed
 * table that can also order failures, stalls and broken replies. One thread accepts connections
 * and hands each to a thread of its own, which reads one request, records it, tells the observer
 * and then answers. A mutex guards the recorded requests, the observer and the list of handler
 * threads. An event descriptor that is raised once and not read again ends the waits for a request
 * or for a client to leave, so the destructor can join the threads.
 */
#include "tests/support/dns_proxy_standin.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace appcheck::test {
namespace {

// The casts keep the low byte, so 0x01020304 goes out as 01 02 03 04 whatever the machine's byte
// order.
void appendBigEndian(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

// One address record, as the proxy writes it.
std::string record(const std::string& addressText, const std::string& canonicalName) {
    std::string out;
    // A 1 announces that a record follows; a 0 in the same place ends the list.
    appendBigEndian(out, 1);
    sockaddr_storage address{};
    std::uint32_t length = 0;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET, addressText.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        // Copied into zeroed storage, so the port stays 0. The structure is later sent as raw
        // bytes in the system's own layout, and length says how many of them count.
        std::memcpy(&address, &v4, sizeof v4);
        length = sizeof v4;
    } else if (::inet_pton(AF_INET6, addressText.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        std::memcpy(&address, &v6, sizeof v6);
        length = sizeof v6;
    } else {
        throw std::runtime_error("not an address: " + addressText);
    }
    appendBigEndian(out, 0);  // ai_flags
    appendBigEndian(out, address.ss_family);
    appendBigEndian(out, SOCK_STREAM);
    appendBigEndian(out, IPPROTO_TCP);
    appendBigEndian(out, length);
    out.append(reinterpret_cast<const char*>(&address), length);
    if (canonicalName.empty()) {
        appendBigEndian(out, 0);
    } else {
        // The length includes the closing NUL: "a.example" is sent as 10. A length of 0 means that
        // no name follows.
        appendBigEndian(out, static_cast<std::uint32_t>(canonicalName.size() + 1));
        out.append(canonicalName);
        out.push_back('\0');
    }
    return out;
}

std::string failure(std::int32_t code) {
    // The explicit length keeps the NUL, at which a plain C string would end.
    std::string out("401\0", 4);
    appendBigEndian(out, sizeof code);
    // The device's byte order, as netd sends it.
    out.append(reinterpret_cast<const char*>(&code), sizeof code);
    return out;
}

std::string text(const std::string& line) { return line + std::string(1, '\0'); }

// Repeats after partial sends. MSG_NOSIGNAL turns a closed connection into a false result; without
// it SIGPIPE would end the test program.
bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

// Checks the form only, not the range: "-1" passes unless unsignedOnly is set, while an empty word
// or a lone "-" fails.
bool integer(const std::string& word, bool unsignedOnly) {
    if (word.empty()) return false;
    std::size_t start = !unsignedOnly && word[0] == '-' ? 1 : 0;
    if (start == word.size()) return false;
    for (std::size_t i = start; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9') return false;
    }
    return true;
}

}  // namespace

DnsProxyStandIn::DnsProxyStandIn(std::string socketPath, const std::vector<std::string>& table)
    : path_(std::move(socketPath)) {
    for (const std::string& entry : table) {
        // Splits at the first equals sign, so the answer may itself contain one. When a name is
        // given twice, the later entry wins.
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) throw std::runtime_error("table entry without name=: " + entry);
        table_[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    sockaddr_un where{};
    // A path that fills the array is refused too, because one byte must remain for the closing
    // NUL, which the zeroed structure supplies.
    if (path_.size() >= sizeof where.sun_path) throw std::runtime_error("socket path too long: " + path_);
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path, path_.data(), path_.size());
    ::unlink(path_.c_str());
    // A file left at the path by an earlier run would make bind fail, hence the unlink before
    // this.
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!listener_ || !stop_ || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(listener_.get(), 16) != 0) {
        throw std::runtime_error("cannot listen at " + path_ + ": " + std::strerror(errno));
    }
    // Started last: the loop uses the descriptors set up above, and a constructor that threw with
    // this thread running would end the program.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

DnsProxyStandIn::~DnsProxyStandIn() {
    const std::uint64_t one = 1;
    // Nobody reads the counter back, so the descriptor stays readable and wakes every thread that
    // polls it, now or later.
    static_cast<void>(::write(stop_.get(), &one, sizeof one));
    // Joined before the handlers, so that no new one can be added while they are collected.
    acceptor_.join();
    // Joined outside the lock, since a handler may still need the mutex to record its request and
    // would otherwise never finish.
    std::vector<std::thread> handlers;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        handlers.swap(handlers_);
    }
    for (std::thread& handler : handlers) handler.join();
    ::unlink(path_.c_str());
}

std::vector<std::string> DnsProxyStandIn::requests() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void DnsProxyStandIn::onRequest(std::function<void(const std::string&)> observer) {
    // Applies to requests recorded from now on. The observer runs on a handler's thread, not the
    // caller's.
    const std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

void DnsProxyStandIn::acceptLoop() {
    for (;;) {
        pollfd watched[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        // After an interrupted poll both revents are still the zeros set above, so the loop simply
        // goes round again.
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
        if (watched[1].revents != 0) return;
        if (watched[0].revents == 0) continue;
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        ++connections_;
        // Counted before the handler starts, so its decrement cannot come first.
        ++open_;
        const std::lock_guard<std::mutex> lock(mutex_);
        handlers_.emplace_back([this, fd = client.release()] {
            // The handler owns the descriptor, which is closed before the count of open
            // connections falls.
            serve(UniqueFd(fd));
            --open_;
        });
    }
}

bool DnsProxyStandIn::waitForClient(int client) {
    for (;;) {
        pollfd watched[2] = {{client, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) return false;
        if (watched[1].revents != 0) return false;
        if (watched[0].revents != 0) {
            char byte = 0;
            // Bytes that still arrive are dropped. Only an end of stream or a real error means
            // that the client has left; EAGAIN and EINTR mean keep waiting.
            const ssize_t count = ::recv(client, &byte, 1, MSG_DONTWAIT);
            if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
                ++clientsGone_;
                return true;
            }
        }
    }
}

void DnsProxyStandIn::serve(UniqueFd client) {
    // The request: text up to its NUL, at most 1024 bytes as netd reads it.
    std::string request;
    char byte = 0;
    while (request.size() < 1024) {
        pollfd watched[2] = {{client.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        // Allows five seconds for each byte. On a timeout or a stop the connection closes without
        // the request being recorded.
        if (::poll(watched, 2, 5000) <= 0 || watched[1].revents != 0) return;
        if (::recv(client.get(), &byte, 1, 0) != 1) return;
        if (byte == '\0') break;
        request.push_back(byte);
    }
    std::function<void(const std::string&)> observer;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        // Copied so that it can be called without the lock, which lets an observer call requests()
        // without a deadlock. It runs before the answer is sent, while the client is still
        // waiting.
        observer = observer_;
    }
    if (observer) observer(request);

    std::vector<std::string> words;
    std::istringstream split(request);
    for (std::string word; split >> word;) words.push_back(word);
    if (words.empty() || words[0] != "getaddrinfo") {
        sendAll(client.get(), text("500 Command not recognized"));
        return;
    }
    if (words.size() != 8) {
        sendAll(client.get(), text("501 getaddrinfo: invalid number of arguments: " + std::to_string(words.size())));
        return;
    }
    // Words 3 to 7 must be whole numbers, and the last may not be negative; the word after the
    // name is not checked.
    for (std::size_t i = 3; i < 8; ++i) {
        if (!integer(words[i], i == 7)) {
            sendAll(client.get(), text("501 getaddrinfo: argv[" + std::to_string(i) + "]=" + words[i]));
            return;
        }
    }

    const std::string& name = words[1];
    const auto found = table_.find(name);
    // A name that is not in the table fails with code 7.
    const std::string what = found == table_.end() ? "eai:7" : found->second;
    const std::string answer("222\0", 4);
    if (what.rfind("eai:", 0) == 0) {
        sendAll(client.get(), failure(std::stoi(what.substr(4))));
    } else if (what == "refuse") {
        sendAll(client.get(), text("501 getaddrinfo: request refused by the stand-in"));
    } else if (what == "code") {
        sendAll(client.get(), std::string("200\0", 4));
    } else if (what == "stall") {
        waitForClient(client.get());
    } else if (what == "cut") {
        // Ends after three of the record's numbers, the 1, the flags and the family, and then
        // closes the connection.
        sendAll(client.get(), answer + record("192.0.2.7", name).substr(0, 4 + 8));
    } else if (what == "huge") {
        std::string head = answer;
        appendBigEndian(head, 1);
        appendBigEndian(head, 0);
        appendBigEndian(head, AF_INET6);
        appendBigEndian(head, SOCK_STREAM);
        appendBigEndian(head, IPPROTO_TCP);
        // Announces an address of 2147483647 bytes and sends none of them, leaving the connection
        // open.
        appendBigEndian(head, 0x7fffffffU);
        if (sendAll(client.get(), head)) waitForClient(client.get());
    } else if (what == "flood") {
        if (!sendAll(client.get(), answer)) return;
        // Each record is 44 bytes and no 0 ever ends the list, so the loop sends at most 44 MB.
        const std::string one = record("192.0.2.7", "");
        // Bounded even for a client that reads on forever.
        for (int i = 0; i < 1000000; ++i) {
            if (!sendAll(client.get(), one)) {
                ++clientsGone_;
                return;
            }
        }
    } else {
        std::string out = answer;
        std::size_t start = 0;
        bool first = true;
        while (start <= what.size()) {
            std::size_t comma = what.find(',', start);
            if (comma == std::string::npos) comma = what.size();
            out += record(what.substr(start, comma - start), first ? name : "");
            first = false;
            start = comma + 1;
        }
        appendBigEndian(out, 0);
        sendAll(client.get(), out);
    }
}

}  // namespace appcheck::test
