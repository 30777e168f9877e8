// Exchanges against a real HTTP/1.1 server (cpp-httplib) on loopback, with
// bodies framed by Content-Length and by chunked coding.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include <gtest/gtest.h>

#include "http/http_client.h"
#include "tests/http/framing_cases.h"
#include "tests/support/fetch.h"

namespace appcheck {
namespace {

using namespace std::chrono_literals;

// Serves /length/<n> and /chunked/<n> with n pattern bytes, and records the
// headers of the last request.
class LoopbackServer {
public:
    // Routes are registered before the port is bound, and the accept loop gets its own thread
    // because listen_after_bind() blocks until stop().
    LoopbackServer() {
        server_.Get(R"(/length/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
            remember(request);
            response.set_content(test::patternBytes(std::stoul(request.matches[1])), "application/octet-stream");
        });
        server_.Get(R"(/chunked/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
            remember(request);
            const std::size_t size = std::stoul(request.matches[1]);
            response.set_chunked_content_provider(
                "application/octet-stream",
                [body = test::patternBytes(size)](std::size_t offset, httplib::DataSink& sink) {
                    // Uneven pieces, so chunk boundaries fall anywhere in a receive.
                    constexpr std::size_t kPiece = 100003;
                    // offset counts the body bytes already handed over, and the provider is called
                    // again until done(). 5242883 bytes go out as 52 pieces of 100003 and one of
                    // 42727, and the next call ends the body. An empty body gets there on the
                    // first call.
                    if (offset < body.size()) {
                        return sink.write(body.data() + offset, std::min(kPiece, body.size() - offset));
                    }
                    sink.done();
                    return true;
                });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only takes effect on a running server; wait (bounded) for it.
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (!server_.is_running() && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(5ms);
        }
    }

    ~LoopbackServer() {
        // stop() makes listen_after_bind() return, so that join() can finish. Joining before the
        // members are destroyed keeps the thread from using a server that is gone.
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
    // A failed bind leaves port_ at or below zero, and a wait that ran out leaves is_running()
    // false.
    bool running() const { return port_ > 0 && server_.is_running(); }

    // Returns a copy made under the lock, since the handlers write the headers on the server's
    // threads.
    httplib::Headers lastRequestHeaders() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastHeaders_;
    }

private:
    void remember(const httplib::Request& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        lastHeaders_ = request.headers;
    }

    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    httplib::Headers lastHeaders_;
};

class ServerExchange : public ::testing::Test {
protected:
    // One server serves the whole suite, so lastRequestHeaders() has to be read right after a
    // test's own fetch.
    static void SetUpTestSuite() { server_ = new LoopbackServer; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // A fatal failure in SetUp() skips the test body, so no exchange is tried against a server
    // that is down.
    void SetUp() override { ASSERT_TRUE(server_->running()); }

    static LoopbackServer* server_;
};

LoopbackServer* ServerExchange::server_ = nullptr;

TEST_F(ServerExchange, BodiesOfEverySizeAndFraming) {
    // Nothing, a single byte, and 5 MiB plus 3, which takes many receives yet has to stay under
    // the client's default body limit, left unchanged here.
    const std::size_t sizes[] = {0, 1, 5 * 1024 * 1024 + 3};
    for (const char* framing : {"length", "chunked"}) {
        for (const std::size_t size : sizes) {
            const std::string target = "/" + std::string(framing) + "/" + std::to_string(size);
            HttpClient client{Environment::real()};
            client.timeout = 20s;
            const HttpRequest request = test::requestFor(server_->url(target)).value();
            HttpResponse response;
            std::string body;
            const TransportFailure failure = client.fetch(request, response, body);
            ASSERT_TRUE(failure.ok()) << target << ": " << toString(failure.error) << ": " << failure.detail;
            EXPECT_EQ(200, response.status) << target;
            EXPECT_EQ(std::string(framing) == "chunked", response.chunked) << target;
            EXPECT_EQ(size, body.size()) << target;
            // Compared as a bool, so a mismatch does not print two bodies of 5 MiB.
            EXPECT_TRUE(body == test::patternBytes(size)) << target;
            // received counts body bytes after decoding; in the chunked runs, size lines and line
            // ends are not part of it.
            EXPECT_EQ(size, response.received) << target;
        }
    }
}

TEST_F(ServerExchange, ServerSeesTheFixedHeaders) {
    HttpClient client{Environment::real()};
    client.timeout = 20s;
    const HttpRequest request = test::requestFor(server_->url("/length/3?x=1")).value();
    HttpResponse response;
    std::string body;
    const TransportFailure failure = client.fetch(request, response, body);
    ASSERT_TRUE(failure.ok()) << toString(failure.error) << ": " << failure.detail;
    const httplib::Headers headers = server_->lastRequestHeaders();
    // The marker tells a missing header from an empty one in the failure text. Lookup in
    // httplib::Headers ignores case, so this test checks values, not the spelling of names.
    auto value = [&headers](const std::string& name) {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string("<missing>") : found->second;
    };
    EXPECT_EQ(request.host + ":" + std::to_string(request.port), value("Host"));
    EXPECT_EQ("*/*", value("Accept"));
    EXPECT_EQ("zh-CN", value("Accept-Language"));
    EXPECT_EQ("Keep-Alive", value("Connection"));
    EXPECT_EQ("SDK C++ http client", value("User-Agent"));
}

TEST_F(ServerExchange, UnknownPathCompletesWithItsStatus) {
    HttpClient client{Environment::real()};
    client.timeout = 20s;
    const HttpRequest request = test::requestFor(server_->url("/missing")).value();
    HttpResponse response;
    std::string body;
    const TransportFailure failure = client.fetch(request, response, body);
    // No route matches, so the server answers 404 by itself. To the client that is a completed
    // exchange: ok() speaks of the transport, not of the status.
    EXPECT_TRUE(failure.ok()) << toString(failure.error) << ": " << failure.detail;
    EXPECT_EQ(404, response.status);
}

}  // namespace
}  // namespace appcheck
