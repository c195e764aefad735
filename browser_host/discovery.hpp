#pragma once
// Finding running hosts through their discovery files. Blocking file-system work: run it off
// the asynchronous runtime's threads.
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "browser_host/error.hpp"
#include "browser_host/records.hpp"

namespace bridge {

// True for any standard UUID text: 32 hex digits plain or hyphenated 8-4-4-4-12, optionally in
// braces or as "urn:uuid:…", digits of either case.
bool parses_as_uuid(std::string_view text);

// The readable, valid discovery records of the configured discovery folder, in listing order.
// A missing folder yields an empty list; a folder that is a link or not private is an error.
std::expected<std::vector<Bridge>, IoError> discover();
std::expected<std::vector<Bridge>, IoError> discover_in(const std::filesystem::path& dir);

}  // namespace bridge
