#pragma once
// The environment of a child that runs with the write shim preloaded. Each setting keeps what this
// process has under its name (a sanitizer run gives every test its report folder and suppressions
// in the sanitizer's options): a second entry of the same name would never be read.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/sanitizer_env.hpp"

extern char** environ;

namespace support_crash {

// The shim first, ahead of whatever this process preloads and of a sanitizer's runtime, whose
// link-order check is told to allow that.
inline std::vector<std::string> shim_settings() {
    const char* preload = std::getenv("LD_PRELOAD");
    std::vector<std::string> settings{std::string("LD_PRELOAD=") + SUPPORT_CRASH_SHIM +
                                      (preload && *preload ? std::string(":") + preload : std::string())};
    for (auto& s : common::testing::with_sanitizer_options({}, "ASAN_OPTIONS", "verify_asan_link_order=0"))
        settings.push_back(std::move(s));
    return settings;
}

// This process's environment with each NAME=VALUE of `settings` in place of the entry of its name.
inline std::vector<std::string> environment_with(const std::vector<std::string>& settings) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& s : settings) replaced |= entry.substr(0, entry.find('=') + 1) == s.substr(0, s.find('=') + 1);
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

}  // namespace support_crash
