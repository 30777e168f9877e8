// appcheck-bench-exchanges: N exchanges in one process, nothing else, so that
// strace -c on it counts the system calls of the exchanges plus a fixed
// start-up cost (which runs with N and 2N exchanges cancel out).
// Usage: appcheck-bench-exchanges URL N [--libcurl]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <curl/curl.h>

#include "http/http_client.h"
#include "http/http_request.h"
#include "primitives/url.h"

namespace {

std::size_t appendToString(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

int runHttpClient(const std::string& url, long count) {
    appcheck::HttpClient client{appcheck::Environment::real()};
    for (long i = 0; i < count; ++i) {
        // The URL read by the one parser, as libcurl reads it on each call.
        appcheck::UrlParts parts;
        if (appcheck::parseUrl(url, appcheck::kRequestUrl, parts) != appcheck::UrlProblem::None) break;
        const appcheck::HttpRequest request = appcheck::requestTo(appcheck::Url(parts), parts.target());
        appcheck::HttpResponse response;
        std::string body;
        const appcheck::TransportFailure failure = client.fetch(request, response, body);
        if (!failure.ok()) {
            std::fprintf(stderr, "exchange %ld failed: %s\n", i, appcheck::toString(failure.error));
            return 1;
        }
    }
    return 0;
}

int runLibcurl(const std::string& url, long count) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendToString);
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    int status = 0;
    for (long i = 0; i < count && status == 0; ++i) {
        std::string body;
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
        const CURLcode result = curl_easy_perform(handle);
        if (result != CURLE_OK) {
            std::fprintf(stderr, "exchange %ld failed: %s\n", i, curl_easy_strerror(result));
            status = 1;
        }
    }
    curl_easy_cleanup(handle);
    curl_global_cleanup();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--libcurl") != 0)) {
        std::fprintf(stderr, "usage: %s URL N [--libcurl]\n", argv[0]);
        return 2;
    }
    const long count = std::strtol(argv[2], nullptr, 10);
    if (count <= 0) {
        std::fprintf(stderr, "N must be a positive number\n");
        return 2;
    }
    return argc == 4 ? runLibcurl(argv[1], count) : runHttpClient(argv[1], count);
}
