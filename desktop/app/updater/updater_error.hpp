#pragma once
// The one shape every update failure reaches the front end in: a stable code, the phase it
// happened in, the message, the build's target and versions, and for network failures what
// kind of failure it was and whether a retry makes sense.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/http/http.hpp"

namespace desktop::app::updater {

enum class Phase { Configure, Check, PreInstallCheck, Download, Verify, Install, DownloadInstall };
std::string_view phase_name(Phase phase);

struct NetworkDiagnostics {
    std::string error_kind;
    bool is_timeout = false, is_connect = false, is_request = false, is_body = false, is_decode = false;
    std::optional<std::uint16_t> http_status;
    std::optional<std::string> url_origin, url_path;
    bool retryable = false;
};

// A failure of the updater facility, by kind.
struct OperationError {
    enum class Kind {
        NoEndpoints, EndpointUnparsable, InsecureEndpoint, Io, Semver, ReleaseJson, ReleaseNotFound,
        UnsupportedArch, UnsupportedOs, TargetNotFound, Http, Download, Signature, InstallFailed,
        InvalidFormat, Other,
    } kind = Kind::Other;
    std::string message;
    int os_error = 0;                           // Io
    std::optional<common::http::Error> http;    // Http
};

struct DesktopUpdaterError {
    std::string code;
    Phase phase = Phase::Check;
    std::string message;
    std::string target;
    std::string current_version;
    std::optional<std::string> expected_version, actual_version;
    std::optional<NetworkDiagnostics> network_diagnostics;

    static DesktopUpdaterError make(std::string code, Phase phase, std::string message, std::string target,
                                    std::string current_version);
    static DesktopUpdaterError version_changed(std::string target, std::string current_version, std::string expected,
                                               std::string actual);
    static DesktopUpdaterError from_operation_error(Phase phase, std::string target, std::string current_version,
                                                    const OperationError& error);
    // {"code", "phase", "message", "target", "currentVersion", "expectedVersion",
    //  "actualVersion", "networkDiagnostics"}, every member present.
    std::string to_json_text() const;
    // One "[updater] <context> code=..." line on standard error.
    void log(std::string_view context) const;
};

}  // namespace desktop::app::updater
