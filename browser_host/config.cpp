/*
 * Turns the build's brand and environment into extension ids, and those into host names, origins
 * and the discovery folder. Everything that needs a single name takes the first id of the pair, so
 * the order in extension_ids matters. The IoError constructors used across the bridge are here
 * too.
 */
#include "browser_host/config.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef QUILLARY_BRIDGE_BRAND
// Both settings are defaults that the build may override by defining the macro itself.
#define QUILLARY_BRIDGE_BRAND "quillary"
#endif
#ifndef QUILLARY_BRIDGE_ENVIRONMENT
#define QUILLARY_BRIDGE_ENVIRONMENT "development"
#endif

namespace bridge {

IoError invalid(std::string message) { return IoError{ErrorKind::invalid_data, std::move(message), 0}; }

// Keeps the errno value next to its text. The other constructors here store 0, which io_failure
// takes to mean that no system error is involved.
IoError os_error(int err) {
    ErrorKind kind = ErrorKind::os;
    if (err == ENOENT) kind = ErrorKind::not_found;
    if (err == EACCES || err == EPERM) kind = ErrorKind::permission_denied;
    return IoError{kind, std::strerror(err), err};
}

IoError timed_out() { return IoError{ErrorKind::timed_out, "timed out", 0}; }
IoError early_eof() { return IoError{ErrorKind::unexpected_eof, "early eof", 0}; }

namespace {

// The five extension ids the system knows, each 32 letters from "a" to "p".
constexpr std::array<std::string_view, 5> kIds = {
    "gkbmhlfdpcaenjoiagkbmhlfdpcaenjo",  // id 1: development builds of both brands
    "hoakcmnpfbgledjihoakcmnpfbgledji",  // id 2: orvan
    "pnjdlgbkaomfeihcpnjdlgbkaomfeihc",  // id 3: orvan production
    "cfimoakhbldpjegncfimoakhbldpjegn",  // id 4: quillary
    "mebhpjcnokifldagmebhpjcnokifldag",  // id 5: quillary production
};

}  // namespace

std::string_view configured_brand() { return QUILLARY_BRIDGE_BRAND; }
std::string_view configured_environment() { return QUILLARY_BRIDGE_ENVIRONMENT; }

// Any environment other than "production" gets the development pair. For "quillary" that is ids 1
// and 4, while production gives 5 and 4; the array index is one less than the id number.
std::vector<std::string> extension_ids(std::string_view brand, std::string_view environment) {
    const bool production = environment == "production";
    if (brand == "quillary") {
        return production ? std::vector<std::string>{std::string(kIds[4]), std::string(kIds[3])}
                          : std::vector<std::string>{std::string(kIds[0]), std::string(kIds[3])};
    }
    if (brand == "orvan") {
        return production ? std::vector<std::string>{std::string(kIds[2]), std::string(kIds[1])}
                          : std::vector<std::string>{std::string(kIds[0]), std::string(kIds[1])};
    }
    return {};
}

std::optional<std::string> extension_id(std::string_view brand, std::string_view environment) {
    auto ids = extension_ids(brand, environment);
    if (ids.empty()) return std::nullopt;
    return ids.front();
}

std::vector<std::string> configured_extension_ids() {
    return extension_ids(configured_brand(), configured_environment());
}

// front() needs a non-empty list, so the configured brand must be one that extension_ids knows.
std::string host_name() { return std::string(kHostNamePrefix) + configured_extension_ids().front(); }

std::vector<ExtensionHost> extension_hosts() {
    std::vector<ExtensionHost> out;
    for (const auto& id : configured_extension_ids()) {
        out.push_back({std::string(kHostNamePrefix) + id, "chrome-extension://" + id + "/"});
    }
    return out;
}

// The ranges are spelled out to stay ASCII whatever the locale. Dots and slashes are refused, as
// is each byte of a multi-byte UTF-8 character.
bool valid_id(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (unsigned char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::expected<std::filesystem::path, IoError> discovery_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::unexpected(invalid("Cannot locate the current user's home directory."));
    // Development builds of both brands have id 1 first and so share one folder; production builds
    // get one folder per brand.
    return std::filesystem::path(home) / ".quillary" /
           ("browser-bridge." + configured_extension_ids().front());
}

}  // namespace bridge
