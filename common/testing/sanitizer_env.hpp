// For tests and benchmarks that build a child's environment from nothing: the sanitizer settings
// of this process, so that a sanitized child writes its reports where the run collects them
// instead of to a standard error nobody reads, and reads the run's suppressions (and, for GLib,
// hands out its objects where the leak check sees them).
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace common::testing {

inline constexpr const char* kSanitizerSettings[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
                                                     "G_SLICE"};

// Each sanitizer setting this process has, as NAME=VALUE entries.
inline std::vector<std::string> sanitizer_env() {
    std::vector<std::string> entries;
    for (const char* name : kSanitizerSettings)
        if (const char* value = std::getenv(name)) entries.push_back(std::string(name) + "=" + value);
    return entries;
}

// `env` (NAME=VALUE entries) with `options` added to its entry `name` (for example
// "ASAN_OPTIONS"), or to this process's own setting when `env` has none. A sanitizer reads the
// first entry of a name only, so the options join that one rather than following it.
inline std::vector<std::string> with_sanitizer_options(std::vector<std::string> env, std::string_view name,
                                                       std::string_view options) {
    const std::string prefix = std::string(name) + "=";
    for (auto& entry : env) {
        if (entry.starts_with(prefix)) {
            if (entry.size() > prefix.size()) entry += ":";
            entry += options;
            return env;
        }
    }
    const char* own = std::getenv(std::string(name).c_str());
    std::string entry = prefix + (own && *own ? std::string(own) + ":" : std::string());
    entry += options;
    env.insert(env.begin(), std::move(entry));
    return env;
}

}  // namespace common::testing
