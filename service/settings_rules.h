#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "appcheck/settings.h"

// The rules every setting must keep, written once: Client creation applies
// them (findSettingProblem), and so does the configure step to the built-in
// settings, through a small host program built from this same source
// (cmake/settings_check).
namespace appcheck {

struct SettingRule {
    const char* setting;  // the Settings member the rule is about
    // The rule in words when settings break it; nullopt when they keep it.
    std::optional<std::string> (*check)(const Settings& settings);
};

// Every rule, in the order findSettingProblem applies them.
const SettingRule* settingRules(std::size_t& count);

}  // namespace appcheck
