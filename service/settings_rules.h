#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "appcheck/settings.h"
#include "http/proxy.h"
#include "primitives/url.h"

// The rules every setting must keep, written once: Client creation applies
// them (findSettingProblem), and so does the configure step to the built-in
// settings, through a small host program built from this same source
// (cmake/settings_check).
namespace appcheck {

// What the rules read on the way, kept for the client so that it reads no
// URL a second time.
struct SettingsReading {
    Url baseUrl;                       // set when baseUrl keeps its rule
    std::optional<ProxyConfig> proxy;  // set when a proxy is given and keeps its rule
};

struct SettingRule {
    const char* setting;  // the Settings member the rule is about
    // The rule in words when settings break it; nullopt when they keep it,
    // and what it read then is in reading.
    std::optional<std::string> (*check)(const Settings& settings, SettingsReading& reading);
};

// Every rule, in the order findSettingProblem applies them.
const SettingRule* settingRules(std::size_t& count);

// findSettingProblem, keeping what the rules read in reading.
std::optional<InvalidSettings> findSettingProblem(const Settings& settings, SettingsReading& reading);

}  // namespace appcheck
