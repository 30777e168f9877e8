/*
 * Answers DNS queries over UDP from a single thread, choosing by the name's suffix whether to
 * reply at once, later or not at all. start() binds the socket before it launches the thread, and
 * serve() then alternates between receiving one query and sending the late answers that have come
 * due. The queue of late answers belongs to that thread alone and needs no lock. Only the count of
 * late answers sent is shared under the mutex, so that a test can wait for it.
 */
#include "tests/support/name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace appcheck::test {
namespace {

using Clock = std::chrono::steady_clock;

// The question's name, lower case, labels joined by dots; empty if
// malformed. end receives the offset just past the question.
std::string questionName(const unsigned char* packet, std::size_t size, std::size_t& end) {
    std::string name;
    // The DNS header takes 12 bytes, so the question starts here. For a.test, encoded as 1 a 4
    // test 0, at goes 12, 14, 19 and end becomes 24.
    std::size_t at = 12;
    while (at < size && packet[at] != 0) {
        const std::size_t length = packet[at];
        // A label has at most 63 bytes; a compression pointer, whose first byte is 192 or more, is
        // refused by the same test. The second condition keeps the copy below inside the packet.
        if (length > 63 || at + 1 + length > size) return "";
        if (!name.empty()) name += '.';
        for (std::size_t i = 0; i < length; ++i) {
            name += static_cast<char>(std::tolower(packet[at + 1 + i]));
        }
        at += 1 + length;
    }
    end = at + 1 + 4;  // the root label, QTYPE and QCLASS
    return end <= size ? name : "";
}

bool under(const std::string& name, const std::string& zone) {
    // The leading dot makes the match stop at a label boundary: a.late.test is under late.test,
    // but xlate.test and late.test itself are not.
    const std::string suffix = "." + zone;
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The query's header and question, turned into an authoritative "no such
// name" without records, in place; its length.
std::size_t makeNoSuchName(unsigned char* packet, std::size_t questionEnd) {
    // Sets the response and authoritative bits, keeps the opcode and recursion-desired, and clears
    // truncation: 0x01 becomes 0x85. The ID in bytes 0 and 1 stays as it came, since the resolver
    // matches the answer by it.
    packet[2] = static_cast<unsigned char>(0x80 | (packet[2] & 0x79) | 0x04);
    packet[3] = 0x80 | 0x03;
    packet[4] = 0;
    packet[5] = 1;
    // Zeroes the answer, authority and additional counts. The returned length cuts off what
    // followed the question, such as an EDNS record, so counts and content agree.
    for (int i = 6; i < 12; ++i) packet[i] = 0;
    return questionEnd;
}

struct Pending {
    Clock::time_point due;
    std::vector<unsigned char> answer;
    sockaddr_storage to{};
    socklen_t toLength = 0;
};

}  // namespace

NameServer::NameServer(std::chrono::milliseconds lateDelay) : lateDelay_(lateDelay) {}

NameServer::~NameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

bool NameServer::start() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_ || ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    thread_ = std::thread([this] { serve(); });
    return true;
}

bool NameServer::waitForLateAnswers(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // lateAnswers_ is never reset, so count is a total since the server started, not a number
    // still to come.
    return lateAnswered_.wait_for(lock, timeout, [&] { return lateAnswers_ >= count; });
}

void NameServer::serve() {
    std::vector<Pending> pending;
    while (!stop_) {
        // Wake for the next late answer that is due, or every 50 ms to see stop_.
        auto wait = std::chrono::milliseconds(50);
        const auto now = Clock::now();
        for (const Pending& late : pending) {
            // An overdue answer is clamped to 0, because a negative time-out would make poll wait
            // without end. With 20 ms left, wait falls from 50 to 20.
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::max(late.due - now, Clock::duration::zero())));
        }
        pollfd entry{socket_.get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(wait.count())) == 1) {
            unsigned char packet[512];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t got =
                ::recvfrom(socket_.get(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got >= 12) {
                // Counted before the name is parsed, so queries() includes malformed questions and
                // those left unanswered.
                ++queries_;
                std::size_t end = 0;
                const std::string name = questionName(packet, static_cast<std::size_t>(got), end);
                if (!name.empty() && !under(name, "silent.test")) {
                    const std::size_t length = makeNoSuchName(packet, end);
                    if (under(name, "late.test")) {
                        // The answer is copied out of packet, which the next round of the loop
                        // declares anew.
                        pending.push_back(Pending{Clock::now() + lateDelay_,
                                                  std::vector<unsigned char>(packet, packet + length), from,
                                                  fromLength});
                    } else {
                        ::sendto(socket_.get(), packet, length, 0, reinterpret_cast<const sockaddr*>(&from),
                                 fromLength);
                    }
                }
            }
        }
        int sent = 0;
        for (auto late = pending.begin(); late != pending.end();) {
            if (late->due > Clock::now()) {
                ++late;
                continue;
            }
            ::sendto(socket_.get(), late->answer.data(), late->answer.size(), 0,
                     reinterpret_cast<const sockaddr*>(&late->to), late->toLength);
            late = pending.erase(late);
            ++sent;
        }
        if (sent > 0) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                lateAnswers_ += sent;
            }
            lateAnswered_.notify_all();
        }
    }
}

}  // namespace appcheck::test
