#pragma once

#include <csignal>

#include <gtest/gtest.h>

namespace appcheck::test {

// Restores SIGPIPE's default action for a test: with it a SIGPIPE ends the
// test program, so surviving the test shows that none was raised.
class SigpipeDefault : public ::testing::Test {
protected:
    void SetUp() override { previous_ = std::signal(SIGPIPE, SIG_DFL); }
    void TearDown() override { std::signal(SIGPIPE, previous_); }

private:
    void (*previous_)(int) = SIG_DFL;
};

}  // namespace appcheck::test
