#include "tolva/cli/quillary_tool/dispatch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "common/fs/fs.hpp"
#include "common/json/codec.hpp"
#include "common/json/writer.hpp"
#include "common/random/random.hpp"
#include "common/url/url.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/record_export.hpp"
#include "tolva/cli/commands/staged_file.hpp"
#include "tolva/cli/home.hpp"
#include "tolva/cli/quillary_tool/owned_video.hpp"
#include "tolva/protocol/tools/record.hpp"
#include "tolva/protocol/tools/screenshot.hpp"

namespace tolva::cli::quillary_tool {

namespace fs = std::filesystem;
namespace cj = common::json;
namespace pt = protocol::tools;
namespace bind = business_rpc::bindings;
using nlohmann::json;
using protocol::Method;

namespace {

constexpr std::size_t max_params_bytes = 128 * 1024;

struct Tool {
    std::string_view name;
    std::vector<std::string_view> keys;
    std::optional<Method> method;  // absent: a video tool run here
    std::uint64_t default_timeout_ms;
    bool takes_timeout;
};

const std::vector<Tool>& tools() {
    static const std::vector<Tool> table{
        {"screenshot", {"tab_id", "ref"}, Method::ToolScreenshot, 30000, false},
        {"screenshot_full_page", {"tab_id", "scope", "timeout_ms"}, Method::ToolScreenshotFullPage, 120000, true},
        {"screenshot_read", {"capture_id", "offset"}, Method::ToolScreenshotRead, 30000, false},
        {"screenshot_release", {"capture_id"}, Method::ToolScreenshotRelease, 30000, false},
        {"record_start",
         {"tab_id", "url", "purpose", "max_page_tokens", "redact_values", "trace_version", "supports_tab_switch_steps"},
         Method::ToolRecordStart,
         30000,
         false},
        {"record_stop", {"output"}, Method::ToolRecordStop, 30000, false},
        {"record_await", {"timeout_ms", "output"}, Method::ToolRecordAwait, 60000, true},
        {"video_start", {"tab_id", "max_duration_ms", "quality", "request_id"}, std::nullopt, 30000, false},
        {"video_capabilities", {}, std::nullopt, 30000, false},
        {"video_list", {}, std::nullopt, 30000, false},
        {"video_status", {"recording_id"}, std::nullopt, 30000, false},
        {"video_discard", {"recording_id"}, std::nullopt, 30000, false},
        {"video_read", {"recording_id", "offset"}, std::nullopt, 30000, false},
        {"video_stop", {"recording_id", "out", "overwrite"}, std::nullopt, 30000, false},
        {"video_save", {"recording_id", "out", "overwrite"}, std::nullopt, 30000, false},
    };
    return table;
}

LocalError fail(std::string message) { return ipc_client::local_error(std::move(message)); }

template <class T = void>
std::expected<T, CliError> refuse(std::string message) {
    return std::unexpected(CliError(fail(std::move(message))));
}

// A JSON number written as a non-negative integer, at most `max`.
std::optional<std::uint64_t> whole_number(const json& v, std::uint64_t max) {
    if (!v.is_number_unsigned()) return std::nullopt;
    auto n = v.get<std::uint64_t>();
    if (n > max) return std::nullopt;
    return n;
}

bool id_chars(std::string_view text, std::string_view extra) {
    for (unsigned char c : text)
        if (!std::isalnum(c) && extra.find(static_cast<char>(c)) == std::string_view::npos) return false;
    return true;
}

bool valid_session_id(std::string_view id) { return !id.empty() && id.size() <= 256 && id_chars(id, "-.:_"); }

bool valid_ref(std::string_view ref) {
    while (!ref.empty() && ref.front() == '@') ref.remove_prefix(1);
    if (ref.size() < 2 || ref.size() > 11 || ref.front() != 'e') return false;
    for (char c : ref.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

std::expected<void, LocalError> check_url(const json& v) {
    if (!v.is_string()) return std::unexpected(fail("url must be a string"));
    auto url = common::url::parse(v.get_ref<const std::string&>());
    if (!url) return std::unexpected(fail(url.error()));
    if ((url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty() || !url->username.empty() ||
        !url->password.empty() || url->serialize().size() > 4096)
        return std::unexpected(fail("url must use HTTP(S) without credentials"));
    return {};
}

// The value rules of the keys every tool may share, in their fixed order.
std::expected<void, LocalError> check_values(const json& params) {
    auto has = [&](const char* key) { return params.contains(key); };
    if (has("tab_id") && !whole_number(params["tab_id"], 9007199254740991ull)) return std::unexpected(fail("invalid tab_id"));
    if (has("offset") && !whole_number(params["offset"], 536870912ull)) return std::unexpected(fail("invalid offset"));
    if (has("capture_id")) {
        const auto& c = params["capture_id"];
        if (!c.is_string() || c.get_ref<const std::string&>().empty() || c.get_ref<const std::string&>().size() > 256 ||
            !id_chars(c.get_ref<const std::string&>(), "-.:_"))
            return std::unexpected(fail("invalid capture_id"));
    }
    if (has("ref")) {
        if (!params["ref"].is_string()) return std::unexpected(fail("ref must be a string"));
        if (!valid_ref(params["ref"].get_ref<const std::string&>())) return std::unexpected(fail("invalid element ref"));
    }
    if (has("url"))
        if (auto r = check_url(params["url"]); !r) return r;
    if (has("purpose")) {
        const auto& p = params["purpose"];
        if (!p.is_string() || p.get_ref<const std::string&>().size() > 4096 ||
            p.get_ref<const std::string&>().find('\0') != std::string::npos)
            return std::unexpected(fail("invalid purpose"));
    }
    if (has("max_page_tokens")) {
        auto n = whole_number(params["max_page_tokens"], 65536);
        if (!n || *n == 0) return std::unexpected(fail("invalid max_page_tokens"));
    }
    if (has("trace_version")) {
        auto n = whole_number(params["trace_version"], 3);
        if (!n || *n < 2) return std::unexpected(fail("trace_version must be 2 or 3"));
    }
    return {};
}

std::expected<void, LocalError> check_video(std::string_view tool, json& params) {
    auto has = [&](const char* key) { return params.contains(key); };
    bool needs_id = tool == "video_status" || tool == "video_discard" || tool == "video_read" || tool == "video_stop" ||
                    tool == "video_save";
    if (needs_id && (!has("recording_id") || !params["recording_id"].is_string() ||
                     !valid_recording_id(params["recording_id"].get_ref<const std::string&>())))
        return std::unexpected(fail("recording_id must be vid_ followed by 32 lowercase hex digits"));
    if (tool == "video_read" && !has("offset")) return std::unexpected(fail("video_read requires offset"));
    if (has("max_duration_ms")) {
        auto n = whole_number(params["max_duration_ms"], 600000);
        if (!n || *n < 1000) return std::unexpected(fail("max_duration_ms must be 1000..600000"));
    }
    if (has("quality") && (!params["quality"].is_string() || !valid_quality(params["quality"].get_ref<const std::string&>())))
        return std::unexpected(fail("quality must be standard or clear"));
    if (has("request_id") &&
        (!params["request_id"].is_string() || !valid_request_id(params["request_id"].get_ref<const std::string&>())))
        return std::unexpected(fail("invalid request_id"));
    bool overwrite = false;
    if (has("overwrite")) {
        if (!params["overwrite"].is_boolean()) return std::unexpected(fail("overwrite must be boolean"));
        overwrite = params["overwrite"].get<bool>();
    }
    if ((overwrite || tool == "video_save") && !has("out")) return std::unexpected(fail("saving or overwriting video requires out"));
    if (has("out")) {
        auto out = absolute_output_path(params["out"]);
        if (!out) return std::unexpected(std::move(out.error()));
        struct stat st {};
        bool is_dir = ::stat(out->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        bool exists = ::lstat(out->c_str(), &st) == 0;
        if (is_dir || (exists && !overwrite))
            return std::unexpected(fail("output exists or is a directory; choose a new path or overwrite explicitly"));
    }
    return {};
}

template <class P>
std::expected<json, LocalError> retyped(const json& params) {
    auto record = cj::from_value<P>(params);
    if (!record) return std::unexpected(fail(record.error().to_string()));
    return cj::to_value(*record);
}

// The object that is sent: decoded into the tool's params record and written back, which is
// where required fields and the types the checks above leave open are enforced.
std::expected<json, LocalError> forwarded_params(Method method, const json& params) {
    switch (method) {
        case Method::ToolScreenshot: return retyped<pt::ScreenshotParams>(params);
        case Method::ToolScreenshotFullPage: return retyped<pt::ScreenshotFullPageParams>(params);
        case Method::ToolScreenshotRead: return retyped<pt::ScreenshotReadParams>(params);
        case Method::ToolScreenshotRelease: return retyped<pt::ScreenshotReleaseParams>(params);
        case Method::ToolRecordStart: return retyped<pt::RecordStartParams>(params);
        case Method::ToolRecordStop: return retyped<pt::RecordStopParams>(params);
        default: return retyped<pt::RecordAwaitParams>(params);
    }
}

std::string compact(const json& value) {
    std::string text;
    cj::Writer w(text);
    w.value(value);
    text.push_back('\n');
    return text;
}

// A new private file in the home holding the trace as received, published under a fresh name.
std::expected<fs::path, LocalError> write_recovery(const json& trace) {
    auto home = ensure_tolva_home();
    if (!home) return std::unexpected(std::move(home.error()));
    auto target = *home / fmt::format("quillary-record-recovery-{}.json", common::random::uuid_v4());
    int fd = -1;
    fs::path tmp;
    for (int attempt = 0; attempt < 65536 && fd < 0; ++attempt) {
        tmp = *home / staged::random_temp_name();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return std::unexpected(ipc_client::os_error("create private recording recovery", errno));
    }
    if (fd < 0) return std::unexpected(with_context(fail("too many temporary files exist"), "create private recording recovery"));
    (void)::fchmod(fd, 0600);
    auto abandon = [&](LocalError e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    std::string text = cj::write(trace, cj::Style::Pretty);
    std::string_view left = text;
    while (!left.empty()) {
        ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon(ipc_client::os_error("write complete recording recovery", n < 0 ? errno : EIO));
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (auto synced = common::fs::full_fsync(fd); !synced)
        return abandon(ipc_client::local_error("flush recording recovery", {synced.error().message}));
    ::close(fd);
    // A hard link never replaces an existing file.
    if (::link(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(ipc_client::os_error("publish unique recording recovery", err));
    }
    ::unlink(tmp.c_str());
    (void)common::fs::fsync_dir(*home);
    return target;
}

}  // namespace

bool valid_recording_id(std::string_view text) {
    if (text.size() != 36 || text.substr(0, 4) != "vid_") return false;
    for (char c : text.substr(4))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool valid_quality(std::string_view text) { return text == "standard" || text == "clear"; }

bool valid_request_id(std::string_view text) { return text.size() >= 8 && text.size() <= 80 && id_chars(text, "_-"); }

std::expected<fs::path, LocalError> absolute_output_path(const json& value) {
    if (!value.is_string()) return std::unexpected(fail("output path must be a string"));
    const auto& text = value.get_ref<const std::string&>();
    bool ok = !text.empty() && text.size() <= 4096 && text.find('\0') == std::string::npos && text.front() == '/';
    if (ok)
        for (const auto& part : fs::path(text))
            if (part == "..") ok = false;
    if (!ok) return std::unexpected(fail("output requires an absolute path without '..'"));
    return fs::path(text);
}

std::expected<fs::path, LocalError> check_record_output(const json& value) {
    TRY_ASSIGN(path, absolute_output_path(value));
    if (auto r = record::check_output_dir(path); !r) return std::unexpected(std::move(r.error()));
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return std::unexpected(fail("record output must be a new bundle directory"));
    auto parent = path.parent_path();
    if (parent.empty() || parent == path) return std::unexpected(fail("record output requires a parent directory"));
    auto probe = parent / staged::random_temp_name();
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(ipc_client::os_error("record output parent must exist and be writable", errno));
    ::close(fd);
    ::unlink(probe.c_str());
    return path;
}

std::expected<void, LocalError> export_recording(json& result, const fs::path& output) {
    json trace = result.is_object() && result.contains("trace") ? result["trace"] : json(nullptr);
    std::expected<record::bundle::ExportedBundle, LocalError> exported = [&]() -> std::expected<record::bundle::ExportedBundle, LocalError> {
        auto decoded = pt::RecordedTrace::classify_value(trace);
        if (!decoded) return std::unexpected(ipc_client::local_error("decode completed recording", {decoded.error()}));
        return record::bundle::export_trace_bundle(output, *decoded);
    }();
    if (exported) {
        result["export"] = json{{"output", output.string()},
                                {"states_dir", exported->states_dir ? json(exported->states_dir->string()) : json(nullptr)},
                                {"trace_path", (output / "trace.json").string()},
                                {"trace_version", exported->version}};
        return {};
    }
    std::string export_error = exported.error().chain();
    auto recovery = write_recovery(trace);
    if (recovery) {
        result = json{{"export_error", export_error},
                      {"message", "Recording completed, but bundle export failed. The complete trace is saved at recovery_path."},
                      {"recovery_path", recovery->string()}};
    } else {
        if (!result.is_object()) result = json::object();
        result["message"] =
            "Recording completed, but bundle export and recovery-file creation both failed. No recovery file was saved; the "
            "trace is included below.";
        result["export_error"] = export_error;
        result["recovery_error"] = recovery.error().chain();
    }
    return std::unexpected(std::move(exported.error()));
}

std::expected<void, CliError> dispatch(const QuillaryToolArgs& args, bool json_mode) {
    if (!valid_session_id(args.session)) return refuse("an active session ID is required");
    if (args.params.size() > max_params_bytes) return refuse("params exceed 128 KiB");
    auto parsed = cj::parse(args.params);
    if (!parsed) return std::unexpected(CliError(ipc_client::local_error("decode tool params", {parsed.error().to_string()})));
    json params = std::move(*parsed);
    if (!params.is_object()) return refuse("params must be an object");
    const Tool* tool = nullptr;
    for (const auto& t : tools())
        if (t.name == args.name) tool = &t;
    if (!tool) return refuse("unsupported Quillary tool");
    for (const auto& [key, value] : params.items())
        if (std::find(tool->keys.begin(), tool->keys.end(), key) == tool->keys.end())
            return refuse(fmt::format("unknown tool parameter: {}", key));
    std::uint64_t timeout_ms = tool->default_timeout_ms;
    if (params.contains("timeout_ms")) {
        auto t = whole_number(params["timeout_ms"], 300000);
        if (!t || *t == 0) return refuse("timeout_ms must be 1..300000");
        timeout_ms = *t;
    }
    if (tool->takes_timeout) params["timeout_ms"] = timeout_ms;
    if (auto r = check_values(params); !r) return std::unexpected(CliError(std::move(r.error())));
    if (params.contains("trace_version") && params["trace_version"] == 2) params.erase("trace_version");
    std::optional<fs::path> output;
    if (params.contains("output")) {
        json value = params["output"];
        params.erase("output");
        auto checked = check_record_output(value);
        if (!checked) return std::unexpected(CliError(std::move(checked.error())));
        output = std::move(*checked);
    }
    if (args.name.starts_with("video_"))
        if (auto r = check_video(args.name, params); !r) return std::unexpected(CliError(std::move(r.error())));
    params["session_id"] = args.session;
    if (tool->method) {
        auto sent = forwarded_params(*tool->method, params);
        if (!sent) return std::unexpected(CliError(std::move(sent.error())));
        params = std::move(*sent);
    }
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    if (!tool->method) return run_owned_video(args.name, args.session, std::move(params), json_mode);

    TRY_ASSIGN(result, bind::call<json>(bind::quillary_tool(*tool->method, timeout_ms), socket, params));
    bool export_failed = output && !export_recording(result, *output);
    std::string text = compact(result);
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
    if (export_failed) return std::unexpected(CliError(CliError::RenderedExit{1}));
    return {};
}

}  // namespace tolva::cli::quillary_tool
