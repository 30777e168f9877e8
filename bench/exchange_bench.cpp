// Exchange latency and body throughput: HttpClient::exchange against
// libcurl's easy interface, on the same loopback server and the same bodies,
// with a new connection for every exchange on both sides.

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "bench/loopback_server.h"
#include "http/http_client.h"
#include "http/http_request.h"
#include "primitives/url.h"

namespace {

using appcheck::bench::FixedAnswer;

// What a caller of either client does per exchange: a fresh request record
// and a fresh body string.
void exchangeWithHttpClient(benchmark::State& state, const std::string& url, std::size_t bodyBytes) {
    appcheck::HttpClient client{appcheck::Environment::real()};
    for (auto _ : state) {
        // The URL read by the one parser, as libcurl reads it on each call.
        appcheck::UrlParts parts;
        if (appcheck::parseUrl(url, appcheck::kRequestUrl, parts) != appcheck::UrlProblem::None) break;
        const appcheck::HttpRequest request = appcheck::requestTo(appcheck::Url(parts), parts.target());
        appcheck::HttpResponse response;
        std::string body;
        const appcheck::TransportFailure failure = client.fetch(request, response, body);
        if (!failure.ok() || body.size() != bodyBytes) {
            state.SkipWithError(appcheck::toString(failure.error));
            break;
        }
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bodyBytes));
}

std::size_t appendToString(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

void exchangeWithLibcurl(benchmark::State& state, const std::string& url, std::size_t bodyBytes) {
    CURL* handle = curl_easy_init();
    std::string body;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendToString);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    for (auto _ : state) {
        std::string fresh;
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &fresh);
        const CURLcode result = curl_easy_perform(handle);
        if (result != CURLE_OK || fresh.size() != bodyBytes) {
            state.SkipWithError(result != CURLE_OK ? curl_easy_strerror(result) : "wrong body size");
            break;
        }
        benchmark::DoNotOptimize(fresh.data());
    }
    curl_easy_cleanup(handle);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bodyBytes));
}

}  // namespace

int main(int argc, char** argv) {
    // Forked before anything else starts threads or opens files.
    appcheck::bench::ForkedServer server;
    if (!server.running()) {
        std::fprintf(stderr, "cannot start the loopback server\n");
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);

    for (const FixedAnswer& answer : appcheck::bench::kAnswers) {
        const std::string url = server.baseUrl() + answer.path;
        const std::string name = std::string(answer.path + 1);
        const std::size_t bytes = answer.bodyBytes;
        // Wall-clock time: the wait for the peer is part of an exchange.
        benchmark::RegisterBenchmark(
            ("exchange/appcheck/" + name).c_str(),
            [url, bytes](benchmark::State& state) { exchangeWithHttpClient(state, url, bytes); })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("exchange/libcurl/" + name).c_str(),
                                     [url, bytes](benchmark::State& state) { exchangeWithLibcurl(state, url, bytes); })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
