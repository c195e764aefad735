#include "desktop/app/updater/updater_error.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "common/log/log.hpp"
#include "common/url/url.hpp"

namespace desktop::app::updater {

namespace {

std::string debug_text(const std::optional<std::string>& v) {
    if (!v) return "None";
    std::string out;
    common::json::append_escaped(out, *v);
    return "Some(" + out + ")";
}

NetworkDiagnostics diagnostics_of(const common::http::Error& e) {
    using common::http::ErrorKind;
    NetworkDiagnostics d;
    d.is_timeout = e.timeout || e.kind == ErrorKind::Timeout;
    d.is_connect = e.connect || e.kind == ErrorKind::Connect;
    d.is_request = e.kind == ErrorKind::Request || e.kind == ErrorKind::Connect || e.kind == ErrorKind::Timeout;
    d.is_body = e.kind == ErrorKind::Body;
    d.is_decode = e.kind == ErrorKind::Decode;
    if (e.kind == ErrorKind::Status && e.status) d.http_status = static_cast<std::uint16_t>(*e.status);
    if (!e.url.empty()) {
        if (auto u = common::url::parse(e.url); u && u->host) {
            d.url_origin = u->scheme + "://" + *u->host + (u->port ? ":" + std::to_string(*u->port) : "");
            d.url_path = u->path;
        }
    }
    d.error_kind = d.is_decode ? "decode" : d.is_body ? "body" : d.is_timeout ? "timeout" : d.is_connect ? "connect"
                 : d.is_request ? "request" : "unknown";
    d.retryable = d.error_kind == "decode" || d.error_kind == "body" || d.error_kind == "timeout" || d.error_kind == "connect";
    return d;
}

}  // namespace

std::string_view phase_name(Phase p) {
    switch (p) {
        case Phase::Configure: return "configure";
        case Phase::Check: return "check";
        case Phase::PreInstallCheck: return "pre_install_check";
        case Phase::Download: return "download";
        case Phase::Verify: return "verify";
        case Phase::Install: return "install";
        case Phase::DownloadInstall: return "download_install";
    }
    return "check";
}

DesktopUpdaterError DesktopUpdaterError::make(std::string code, Phase phase, std::string message, std::string target,
                                              std::string current_version) {
    return DesktopUpdaterError{std::move(code), phase, std::move(message), std::move(target), std::move(current_version),
                               std::nullopt, std::nullopt, std::nullopt};
}

DesktopUpdaterError DesktopUpdaterError::version_changed(std::string target, std::string current, std::string expected,
                                                         std::string actual) {
    auto e = make("VERSION_CHANGED", Phase::PreInstallCheck,
                  fmt::format("Update version changed from {} to {}. Please check again before installing.", expected, actual),
                  std::move(target), std::move(current));
    e.expected_version = std::move(expected);
    e.actual_version = std::move(actual);
    return e;
}

DesktopUpdaterError DesktopUpdaterError::from_operation_error(Phase phase, std::string target, std::string current,
                                                              const OperationError& error) {
    using K = OperationError::Kind;
    std::string code = "UPDATER_OPERATION_FAILED";
    Phase p = phase;
    switch (error.kind) {
        case K::NoEndpoints: code = "UPDATER_CONFIG_FAILED", p = Phase::Configure; break;
        case K::EndpointUnparsable:
        case K::InsecureEndpoint: code = "INVALID_ENDPOINT", p = Phase::Configure; break;
        case K::Io:
            if (error.os_error == 30 || error.os_error == 18) code = "INSTALL_LOCATION_NOT_WRITABLE", p = Phase::Install;
            break;
        case K::Semver: break;
        case K::ReleaseJson: code = "INVALID_RELEASE_METADATA"; break;
        case K::ReleaseNotFound: code = "RELEASE_NOT_FOUND"; break;
        case K::UnsupportedArch: code = "UNSUPPORTED_ARCH"; break;
        case K::UnsupportedOs: code = "UNSUPPORTED_OS"; break;
        case K::TargetNotFound: code = "TARGET_NOT_FOUND"; break;
        case K::Http: code = "NETWORK_ERROR"; break;
        case K::Download: code = "DOWNLOAD_FAILED", p = Phase::Download; break;
        case K::Signature: code = "SIGNATURE_INVALID", p = Phase::Verify; break;
        case K::InstallFailed: code = "INSTALL_FAILED", p = Phase::Install; break;
        case K::InvalidFormat: code = "INVALID_UPDATER_FORMAT", p = Phase::Install; break;
        case K::Other: break;
    }
    auto e = make(std::move(code), p, error.message, std::move(target), std::move(current));
    if (error.kind == K::Http && error.http) e.network_diagnostics = diagnostics_of(*error.http);
    return e;
}

std::string DesktopUpdaterError::to_json_text() const {
    std::string out;
    common::json::Writer w(out);
    auto opt = [&](const std::optional<std::string>& v) { v ? w.string(*v) : w.null(); };
    w.begin_object();
    w.key("code"), w.string(code);
    w.key("phase"), w.string(phase_name(phase));
    w.key("message"), w.string(message);
    w.key("target"), w.string(target);
    w.key("currentVersion"), w.string(current_version);
    w.key("expectedVersion"), opt(expected_version);
    w.key("actualVersion"), opt(actual_version);
    w.key("networkDiagnostics");
    if (!network_diagnostics) {
        w.null();
    } else {
        const auto& d = *network_diagnostics;
        w.begin_object();
        w.key("errorKind"), w.string(d.error_kind);
        w.key("isTimeout"), w.boolean(d.is_timeout);
        w.key("isConnect"), w.boolean(d.is_connect);
        w.key("isRequest"), w.boolean(d.is_request);
        w.key("isBody"), w.boolean(d.is_body);
        w.key("isDecode"), w.boolean(d.is_decode);
        w.key("httpStatus");
        d.http_status ? w.unsigned_integer(*d.http_status) : w.null();
        w.key("urlOrigin"), opt(d.url_origin);
        w.key("urlPath"), opt(d.url_path);
        w.key("retryable"), w.boolean(d.retryable);
        w.end_object();
    }
    w.end_object();
    return out;
}

void DesktopUpdaterError::log(std::string_view context) const {
    std::string diag = "None";
    if (network_diagnostics) {
        const auto& d = *network_diagnostics;
        diag = fmt::format(
            "Some(NetworkDiagnostics {{ error_kind: \"{}\", is_timeout: {}, is_connect: {}, is_request: {}, is_body: {}, "
            "is_decode: {}, http_status: {}, url_origin: {}, url_path: {}, retryable: {} }})",
            d.error_kind, d.is_timeout, d.is_connect, d.is_request, d.is_body, d.is_decode,
            d.http_status ? fmt::format("Some({})", *d.http_status) : "None", debug_text(d.url_origin),
            debug_text(d.url_path), d.retryable);
    }
    // The message quotes what a feed sent (a version text, a server's reason): whoever started
    // the application reads this line on a terminal, so it goes through the desktop log's filter.
    std::string line = common::log::escape_control(fmt::format(
        "[updater] {} code={} phase={} target={} current_version={} expected_version={} actual_version={} "
        "network_diagnostics={} message={}",
        context, code, phase_name(phase), target, current_version, debug_text(expected_version),
        debug_text(actual_version), diag, message));
    line += '\n';
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace desktop::app::updater
