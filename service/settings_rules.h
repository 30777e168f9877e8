#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appcheck/settings.h"
#include "http/ca_certificates.h"
#include "http/key_pins.h"
#include "http/proxy.h"
#include "primitives/openssl_handles.h"
#include "primitives/result.h"
#include "primitives/rsa.h"
#include "primitives/url.h"

// The rules every setting must keep, written once: Client creation applies
// them (findSettingProblem), and so does the configure step to the built-in
// settings, through a small host program built from this same source
// (cmake/settings_check).
namespace appcheck {

// What the rules read on their way, kept for the client that uses them:
// each URL, the service key, the CA certificates and the pins are read
// once, by the check, and used as read.
struct SettingsReading {
    Url baseUrl;                       // set when baseUrl keeps its rule
    std::optional<ProxyConfig> proxy;  // set when a proxy is given and keeps its rule
    std::optional<RsaPublicKey> serviceKey;
    // Null when caCertificates is empty (the platform's store).
    CaCertificates caCertificates;
    // Empty when pinnedKeys is empty (no pinning).
    std::vector<KeyPin> pins;
};

struct SettingRule {
    const char* setting;  // the Settings member the rule is about
    // Done when settings keep the rule, and what it read then is in
    // reading; else the rule in words.
    Result<Done> (*check)(const Settings& settings, SettingsReading& reading);
};

// Every rule, in the order findSettingProblem applies them.
const SettingRule* settingRules(std::size_t& count);

// findSettingProblem, keeping in reading what the rules read (only what
// they read before a problem, when there is one).
std::optional<InvalidSettings> findSettingProblem(const Settings& settings, SettingsReading& reading);

}  // namespace appcheck
