// md5Hex against OpenSSL's MD5 (EVP_Digest with EVP_md5), whole digests of
// one input each, hex formatting included on our side.

#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "primitives/md5.h"

namespace {

std::string inputOf(std::size_t size) {
    std::string input(size, '\0');
    for (std::size_t i = 0; i < size; ++i) input[i] = static_cast<char>(i * 131 + 7);
    return input;
}

void md5Ours(benchmark::State& state) {
    const std::string input = inputOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string hex = appcheck::md5Hex(input);
        benchmark::DoNotOptimize(hex.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void md5OpenSsl(benchmark::State& state) {
    const std::string input = inputOf(static_cast<std::size_t>(state.range(0)));
    // Fetched once, as a caller that digests often would.
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        if (EVP_Digest(input.data(), input.size(), digest, &length, md5, nullptr) != 1) {
            state.SkipWithError("EVP_Digest failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_free(md5);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

BENCHMARK(md5Ours)->Name("md5/appcheck")->Arg(64)->Arg(16 * 1024);
BENCHMARK(md5OpenSsl)->Name("md5/openssl")->Arg(64)->Arg(16 * 1024);

}  // namespace

BENCHMARK_MAIN();
