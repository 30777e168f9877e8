#pragma once

// What the tests through real proxies share: the service's certificate
// (for localhost, from a CA of the tests' own), and a client of the
// development service through a proxy whose trace is kept.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appcheck/client.h"
#include "tests/proxy/processes.h"
#include "tests/support/service_fixture.h"
#include "tests/support/test_key.h"
#include "tests/support/test_pki.h"

namespace appcheck::test {

inline const TestCa& testCa() {
    static const TestCa ca("appcheck proxy test CA");
    return ca;
}

// The service's certificate: for localhost only, so that a request for
// 127.0.0.1 fails verification, whatever the proxy.
inline const TestCertificate& serviceLeaf() {
    static const TestCertificate leaf = testCa().issue(serverFields({"localhost"}));
    return leaf;
}

// A client of the service at baseUrl through proxy, its trace kept.
struct ProxiedService {
    std::vector<std::string> trace;
    Client client;

    ProxiedService(const std::string& baseUrl, const std::string& proxy, std::string pins = {})
        : client(settingsFor(baseUrl, proxy, std::move(pins))) {
        client.setTrace([this](std::string_view line) { trace.emplace_back(line); });
    }

    static Settings settingsFor(const std::string& baseUrl, const std::string& proxy, std::string pins) {
        Settings settings = testSettings(testKey(), baseUrl);
        settings.caCertificates = testCa().certificatePem();
        settings.pinnedKeys = std::move(pins);
        settings.proxy = proxy;
        settings.timeout = std::chrono::seconds(15);
        return settings;
    }

    int traceLinesWith(std::string_view text) const {
        int count = 0;
        for (const std::string& line : trace) count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }

    std::string allText(const CheckResult& result) const {
        std::string text = result.reason + "\n" + result.transportError + "\n";
        for (const std::string& line : trace) text += line + "\n";
        return text;
    }
};

inline std::string httpsUrl(const DevService& service, const char* host = "localhost") {
    return std::string("https://") + host + ":" + std::to_string(service.port());
}

}  // namespace appcheck::test
