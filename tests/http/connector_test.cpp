// Happy Eyeballs over real loopback sockets: refusing, silently dropping and
// accepting peers, IPv4 and IPv6.

#include <chrono>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/connector.h"
#include "tests/support/loopback.h"

namespace appcheck {
namespace {

using test::Dropper;
using test::Listener;
using test::Refuser;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Measures one connect; the deadline is generous unless a case says otherwise.
struct Timed {
    // Empty-handed results still carry failure, so the cases read failure.error before they trust
    // winner or socket.
    ConnectResult result;
    Clock::duration took;
};

// The deadline is start + budget and took runs from the same start, so a case can compare took
// directly with its budget.
Timed timedConnect(const std::vector<ResolvedAddress>& addresses, Clock::duration budget,
                   milliseconds attemptDelay = kConnectAttemptDelay) {
    const auto start = Clock::now();
    // took can only be known once the connect has returned, so it starts as a zero placeholder and
    // is filled in below.
    Timed timed{connectHappyEyeballs(addresses, start + budget, Environment::real(), attemptDelay), {}};
    timed.took = Clock::now() - start;
    return timed;
}

// The winner is really connected to the listener: a byte goes across.
void expectConnectedTo(const Listener& listener, const ConnectResult& result) {
    // An ASSERT in a helper leaves only the helper: the calling test goes on, so this is best
    // called last or before checks that do not depend on it.
    ASSERT_TRUE(result.socket.valid());
    const UniqueFd accepted = listener.accept();
    ASSERT_TRUE(accepted.valid());
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error and a failed assertion; without
    // it SIGPIPE would kill the whole test program.
    ASSERT_EQ(1, ::send(result.socket.get(), "x", 1, MSG_NOSIGNAL));
    char byte = 0;
    ASSERT_EQ(1, ::recv(accepted.get(), &byte, 1, 0));
    EXPECT_EQ('x', byte);
}

// Tries to open a temporary listener on ::1. The IPv6 cases ask this first and skip, since a
// machine without IPv6 says nothing about the connector.
bool haveIpv6Loopback() { return Listener("::1").ok(); }

// Counts directory entries, so "." and ".." and the descriptor opendir itself holds are included:
// with only 0, 1 and 2 open it returns 6. The surplus is the same at each call, so only
// differences between two calls mean anything.
int openDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++count;
        ::closedir(dir);
    }
    return count;
}

// Index 0 refuses and index 1 accepts, so a win must report index 1.
TEST(Connector, RefusedAddressGivesWayAtOnce) {
    const Refuser refuser("127.0.0.1");
    const Listener listener("127.0.0.1");
    ASSERT_TRUE(refuser.ok() && listener.ok());
    // An attempt delay far beyond the bound: only moving on at the refusal
    // itself, not after the delay, can be that quick.
    const Timed timed = timedConnect({refuser.address, listener.address}, seconds(10), seconds(5));
    // Fatal, because winner and socket mean nothing after a failure; the streamed detail tells why
    // the connect failed.
    ASSERT_EQ(HttpError::None, timed.result.failure.error) << timed.result.failure.detail;
    EXPECT_EQ(1u, timed.result.winner);
    EXPECT_LT(timed.took, seconds(2));
    expectConnectedTo(listener, timed.result);
}

// Uses the default attempt delay. The 200 ms lower bound below therefore depends on
// kConnectAttemptDelay: making that constant shorter than this would break the case.
TEST(Connector, SilentAddressGivesWayAfterTheAttemptDelay) {
    const Dropper dropper("127.0.0.1");
    const Listener listener("127.0.0.1");
    ASSERT_TRUE(dropper.ok() && listener.ok());
    const Timed timed = timedConnect({dropper.address, listener.address}, seconds(10));
    ASSERT_EQ(HttpError::None, timed.result.failure.error) << timed.result.failure.detail;
    EXPECT_EQ(1u, timed.result.winner);
    // Not before the delay (the first attempt had its chance), and far from
    // the deadline (it did not wait the first one out).
    EXPECT_GE(timed.took, milliseconds(200));
    EXPECT_LT(timed.took, seconds(2));
    expectConnectedTo(listener, timed.result);
}

// Two delays of 100 ms put the third attempt at about 200 ms. The 150 ms bound lies between one
// delay and two, so starting both later attempts after a single delay would fail, while timer
// slack of up to 50 ms passes.
TEST(Connector, EachSilentAddressGetsOneDelay) {
    const Dropper first("127.0.0.1");
    const Dropper second("127.0.0.1");
    const Listener listener("127.0.0.1");
    ASSERT_TRUE(first.ok() && second.ok() && listener.ok());
    const Timed timed = timedConnect({first.address, second.address, listener.address}, seconds(10), milliseconds(100));
    ASSERT_EQ(HttpError::None, timed.result.failure.error) << timed.result.failure.detail;
    EXPECT_EQ(2u, timed.result.winner);
    EXPECT_GE(timed.took, milliseconds(150));
    EXPECT_LT(timed.took, seconds(2));
}

// The three peers leave the connector with each kind of attempt at once: one still pending, one
// refused and one won, so cleanup is checked for both kinds of loser.
TEST(Connector, WinnerIsNonBlockingNoDelayAndTheLosersAreClosed) {
    const Dropper dropper("127.0.0.1");
    const Refuser refuser("127.0.0.1");
    const Listener listener("127.0.0.1");
    ASSERT_TRUE(dropper.ok() && refuser.ok() && listener.ok());
    // Taken after the peers are open, so their own sockets belong to the baseline and do not
    // disturb the counts below.
    const int before = openDescriptors();
    {
        // The inner scope ends the result, and with it the winning socket, before the last count;
        // that count must then equal the baseline again.
        const Timed timed =
            timedConnect({dropper.address, refuser.address, listener.address}, seconds(10), milliseconds(50));
        ASSERT_EQ(HttpError::None, timed.result.failure.error) << timed.result.failure.detail;
        EXPECT_EQ(2u, timed.result.winner);
        const int fd = timed.result.socket.get();
        // The flags are tested as single bits because F_GETFL also returns the access mode and
        // other status flags.
        EXPECT_NE(0, ::fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_NE(0, ::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        int noDelay = 0;
        socklen_t length = sizeof noDelay;
        ASSERT_EQ(0, ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length));
        EXPECT_NE(0, noDelay);
        // Only the winner is left open; the pending attempt on the silent
        // address is gone.
        EXPECT_EQ(before + 1, openDescriptors());
    }
    EXPECT_EQ(before, openDescriptors());
}

// With a 5 s attempt delay, finishing within 2 s shows both that the second attempt starts at the
// first refusal and that the failure is returned as soon as no attempt is left.
TEST(Connector, EveryAddressRefusedIsRefused) {
    const Refuser first("127.0.0.1");
    const Refuser second("127.0.0.1");
    ASSERT_TRUE(first.ok() && second.ok());
    const Timed timed = timedConnect({first.address, second.address}, seconds(10), seconds(5));
    EXPECT_EQ(HttpError::Refused, timed.result.failure.error);
    EXPECT_FALSE(timed.result.socket.valid());
    EXPECT_LT(timed.took, seconds(2));
    // Both attempts are named, with the reason, for --verbose.
    EXPECT_NE(std::string::npos, timed.result.failure.detail.find(describe(first.address)))
        << timed.result.failure.detail;
    EXPECT_NE(std::string::npos, timed.result.failure.detail.find(describe(second.address)))
        << timed.result.failure.detail;
    EXPECT_NE(std::string::npos, timed.result.failure.detail.find("refused")) << timed.result.failure.detail;
}

// The second attempt starts at about 100 ms, and both then stay pending until 800 ms. The lower
// bound shows that running out of addresses to start does not end the wait early.
TEST(Connector, OnlySilentAddressesTimeOutAtTheDeadline) {
    const Dropper first("127.0.0.1");
    const Dropper second("127.0.0.1");
    ASSERT_TRUE(first.ok() && second.ok());
    const Timed timed = timedConnect({first.address, second.address}, milliseconds(800), milliseconds(100));
    EXPECT_EQ(HttpError::Timeout, timed.result.failure.error);
    EXPECT_FALSE(timed.result.socket.valid());
    EXPECT_GE(timed.took, milliseconds(750));
    EXPECT_LT(timed.took, milliseconds(800) + seconds(1));
    // The second address appears in the detail only if the failure accounts for attempts still
    // pending, not just for the first one.
    EXPECT_NE(std::string::npos, timed.result.failure.detail.find(describe(second.address)))
        << timed.result.failure.detail;
}

TEST(Connector, RefusalsBeforeTheDeadlineStillTimeOut) {
    // A refused attempt and a silent one: the deadline is what ended it.
    const Refuser refuser("127.0.0.1");
    // This attempt is still open at 500 ms, so the earlier refusal must not decide the error:
    // Timeout is expected, not Refused.
    const Dropper dropper("127.0.0.1");
    ASSERT_TRUE(refuser.ok() && dropper.ok());
    const Timed timed = timedConnect({refuser.address, dropper.address}, milliseconds(500));
    EXPECT_EQ(HttpError::Timeout, timed.result.failure.error);
    EXPECT_LT(timed.took, milliseconds(500) + seconds(1));
}

// A deadline already 1 ms in the past must be noticed before the first attempt, even though the
// listener would accept at once.
TEST(Connector, PassedDeadlineStartsNothing) {
    const Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.ok());
    const ConnectResult result =
        connectHappyEyeballs({listener.address}, Clock::now() - milliseconds(1), Environment::real());
    EXPECT_EQ(HttpError::Timeout, result.failure.error);
    // The kernel completes a loopback handshake into the backlog without an accept, so even an
    // attempt dropped straight away would show up here.
    EXPECT_FALSE(listener.accept(milliseconds(100)).valid());
}

// A full second is left, so the empty list itself must give the error; Timeout would be the wrong
// answer.
TEST(Connector, NoAddressIsAResolveFailure) {
    const ConnectResult result = connectHappyEyeballs({}, Clock::now() + seconds(1), Environment::real());
    EXPECT_EQ(HttpError::Resolve, result.failure.error);
    EXPECT_FALSE(result.socket.valid());
}

TEST(Connector, Ipv6Loopback) {
    if (!haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
    const Listener listener("::1");
    ASSERT_TRUE(listener.ok());
    const Timed timed = timedConnect({listener.address}, seconds(10));
    ASSERT_EQ(HttpError::None, timed.result.failure.error) << timed.result.failure.detail;
    EXPECT_EQ(0u, timed.result.winner);
    // Brackets keep the colons of the address apart from the one before the port.
    EXPECT_EQ("[::1]:" + std::to_string(test::portOf(listener.address)), describe(listener.address));
    expectConnectedTo(listener, timed.result);
}

TEST(Connector, FamiliesAlternate) {
    if (!haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
    // Two IPv4 addresses, the first silent, then an IPv6 one: the second
    // attempt goes to the other family, so the IPv6 listener wins and the
    // second IPv4 listener is never tried.
    const Dropper silent("127.0.0.1");
    const Listener v4("127.0.0.1");
    const Listener v6("::1");
    ASSERT_TRUE(silent.ok() && v4.ok() && v6.ok());
    // The list order is 0, 1, 2 but the attempts go 0, 2. The expected winner 2 is thus the
    // position in the caller's list, not the number of the attempt, which would be 1.
    const Timed timed = timedConnect({silent.address, v4.address, v6.address}, seconds(10), milliseconds(100));
    ASSERT_EQ(HttpError::None, timed.result.failure.error) << timed.result.failure.detail;
    EXPECT_EQ(2u, timed.result.winner);
    expectConnectedTo(v6, timed.result);
    // An empty accept shows that the list's second address was skipped over, not merely beaten in
    // a race.
    EXPECT_FALSE(v4.accept(milliseconds(100)).valid());
}

TEST(Connector, RefusedOnBothFamilies) {
    if (!haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
    const Refuser v6("::1");
    const Refuser v4("127.0.0.1");
    ASSERT_TRUE(v6.ok() && v4.ok());
    // One address per family, both refusing: the move to the other family must also happen at the
    // refusal, well before the 5 s delay.
    const Timed timed = timedConnect({v6.address, v4.address}, seconds(10), seconds(5));
    EXPECT_EQ(HttpError::Refused, timed.result.failure.error) << timed.result.failure.detail;
    EXPECT_LT(timed.took, seconds(2));
}

}  // namespace
}  // namespace appcheck
