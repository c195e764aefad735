// The report path a sanitizer's settings name: they are read left to right, separated by colons
// or white space, and the last setting of a name holds.
#pragma once

#include <string>
#include <string_view>

namespace common::sanitizers {

inline std::string log_path_in(std::string_view options) {
    std::string path;
    while (!options.empty()) {
        const auto end = options.find_first_of(": \t\n,");
        const std::string_view setting = options.substr(0, end);
        if (setting.starts_with("log_path=")) path = std::string(setting.substr(9));
        if (end == std::string_view::npos) break;
        options.remove_prefix(end + 1);
    }
    return path;
}

}  // namespace common::sanitizers
