#include "desktop/app/log_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/archive/archive.hpp"
#include "common/base64/base64.hpp"
#include "common/crypto/digest.hpp"
#include "common/http/http.hpp"
#include "common/json/bounded.hpp"
#include "common/json/writer.hpp"
#include "common/url/url.hpp"
#include "desktop/log/desktop_log.hpp"
#include "desktop/tabs/commands.hpp"
#include "desktop/tabs/model.hpp"

namespace desktop::app::log_upload {

namespace {

constexpr std::string_view kStateEvent = "quillary-log-upload-state";
constexpr std::string_view kOpenEvent = "quillary-open-log-upload";
constexpr std::string_view kNoLog = "no_log";
constexpr std::string_view kSessionExpired = "session_expired";

std::mutex g_state_mutex;
UploadState g_state;
std::atomic<bool> g_busy{false};
std::mutex g_settings_mutex;
Settings g_settings;

Settings settings() {
    std::lock_guard lock(g_settings_mutex);
    return g_settings;
}

void update_state(fw::App& app, std::string stage, std::optional<std::string> error,
                  std::optional<PendingConfirmation> pending) {
    UploadState copy;
    {
        std::lock_guard lock(g_state_mutex);
        ++g_state.revision;
        g_state.stage = std::move(stage);
        g_state.error = std::move(error);
        g_state.log_id = pending ? std::optional<std::string>(pending->log_id) : std::nullopt;
        g_state.pending = g_state.stage == "success" ? std::nullopt : std::move(pending);
        copy = g_state;
    }
    app.emit_json_text(std::string(kStateEvent), copy.to_json_text());
}

std::string failure_code(const std::string& failure) {
    if (failure == kNoLog || failure == kSessionExpired) return failure;
    return "send_failed";
}

std::string trim_chars(std::string_view s, char c, bool front, bool back) {
    while (front && !s.empty() && s.front() == c) s.remove_prefix(1);
    while (back && !s.empty() && s.back() == c) s.remove_suffix(1);
    return std::string(s);
}

common::http::Client make_client() {
    // The service's answers are read whole; a redirect answer is a failure of its own.
    return common::http::Client(common::http::ClientOptions{.connect_timeout = std::chrono::seconds(30),
                                                            .request_timeout = std::chrono::seconds(600),
                                                            .follow_redirects = false});
}

// The API call: the answer's `data`, or a failure text.
std::expected<nlohmann::json, std::string> api_post(const common::http::Client& client, const AuthContext& context,
                                                    std::string_view name, const std::string& body) {
    auto url = api_url(context, name);
    if (!url) return std::unexpected(url.error());
    common::http::Request request{.method = "POST", .url = *url,
                                  .headers = {{"Authorization", context.authorization.value_or("")},
                                              {"x-client", "desktop"},
                                              {"Content-Type", "application/json"}},
                                  .timeout = std::chrono::seconds(30),
                                  .body = body};
    auto r = client.fetch(request, 1u << 20);
    if (!r) return std::unexpected(std::string("the service could not be reached"));
    if (r->first.status == 401) return std::unexpected(std::string(kSessionExpired));
    if (r->first.status < 200 || r->first.status > 299) return std::unexpected(fmt::format("status {}", r->first.status));
    auto j = common::json::parse_bounded(r->second);
    if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("the answer is not JSON"));
    auto success = j.find("success");
    if (success == j.end() || !success->is_boolean()) return std::unexpected(std::string("the answer has no success"));
    if (!success->get<bool>()) return std::unexpected(std::string("the service refused"));
    auto data = j.find("data");
    return data == j.end() ? nlohmann::json() : *data;
}

std::expected<std::pair<int, std::uint64_t>, std::string> compressed_snapshot() {
    // The size is noted under the log's lock; the compression reads that many bytes from the
    // open descriptor without holding it, so logging goes on meanwhile.
    auto snap = open_log_snapshot();
    if (!snap) return std::unexpected(std::string(kNoLog));
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_in{snap->fd};
    if (snap->size == 0) return std::unexpected(std::string(kNoLog));
    char tmpl[] = "/tmp/quillary-log-XXXXXX";
    int out = ::mkostemp(tmpl, O_CLOEXEC);  // 0600
    if (out < 0) return std::unexpected(std::string("cannot create the compressed file"));
    ::unlink(tmpl);  // nothing else needs its name; it goes with the descriptor
    auto n = common::archive::gzip_fd(snap->fd, out, 6, snap->size);
    if (!n) {
        ::close(out);
        return std::unexpected(n.error());
    }
    struct stat st {};
    if (::fstat(out, &st) != 0) {
        ::close(out);
        return std::unexpected(std::string("cannot inspect the compressed file"));
    }
    return std::pair{out, static_cast<std::uint64_t>(st.st_size)};
}

std::string http_date(std::chrono::system_clock::time_point now) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm g{};
    gmtime_r(&t, &g);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[g.tm_wday], g.tm_mday, months[g.tm_mon],
                       g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}

// Seconds since 1970 and nanoseconds, so far-off instants do not overflow a clock's range.
struct Instant {
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
    auto operator<=>(const Instant&) const = default;
};

Instant instant_of(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return {ns / 1000000000, ns % 1000000000};
}

std::optional<Instant> parse_rfc3339(std::string_view t) {
    if (t.size() < 20) return std::nullopt;
    std::tm tm{};
    auto num = [&](std::size_t at, std::size_t n) -> int {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return -1;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
    if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60 ||
        t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    std::size_t i = 19;
    std::chrono::nanoseconds frac{0};
    if (i < t.size() && t[i] == '.') {
        ++i;
        long scale = 100000000, ns = 0;
        std::size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            if (scale > 0) ns += (t[i] - '0') * scale, scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
        frac = std::chrono::nanoseconds(ns);
    }
    long offset = 0;
    if (i < t.size() && (t[i] == 'Z' || t[i] == 'z') && i + 1 == t.size()) {
    } else if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && t[i + 3] == ':') {
        int oh = num(i + 1, 2), om = num(i + 4, 2);
        if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600L + om * 60L) * (t[i] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
    std::time_t base = timegm(&tm);
    return Instant{static_cast<std::int64_t>(base) - offset, frac.count()};
}

// Everything up to and including the PUT.
std::expected<PendingConfirmation, std::string> upload_current_log(fw::App& app, const AuthContext& context) {
    auto client = make_client();
    auto snapshot = compressed_snapshot();
    if (!snapshot) return std::unexpected(snapshot.error());
    int fd = snapshot->first;
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_gz{fd};
    std::string request;
    common::json::Writer w(request);
    w.begin_object();
    w.key("file_name"), w.string("desktop-runtime.log.gz");
    w.key("metadata");
    w.begin_object();
    w.key("app_version"), w.string(settings().app_version);
    w.key("platform"), w.string("linux");
    w.end_object();
    w.key("size_bytes"), w.unsigned_integer(snapshot->second);
    w.end_object();
    auto data = api_post(client, context, "upload-token", request);
    if (!data) return std::unexpected(data.error());
    if (data->is_null()) return std::unexpected(std::string("the service sent no upload token"));
    if (!data->is_object()) return std::unexpected(std::string("the upload token is not an object"));
    std::map<std::string, std::string> token;
    for (const char* key : {"log_id", "bucket", "endpoint", "object_key", "access_key_id", "access_key_secret",
                            "security_token", "expires_at"}) {
        auto it = data->find(key);
        if (it == data->end() || !it->is_string()) return std::unexpected(fmt::format("the upload token lacks {}", key));
        token[key] = it->get<std::string>();
    }
    if (token["log_id"].empty()) return std::unexpected(std::string("the upload token has an empty log id"));
    update_state(app, "uploading", std::nullopt, std::nullopt);
    auto expires = parse_rfc3339(token["expires_at"]);
    if (!expires) return std::unexpected(std::string("the upload token's expiry is not a time"));
    auto now = std::chrono::system_clock::now();
    if (!(instant_of(now) < *expires)) return std::unexpected(std::string("the upload token has expired"));
    auto url = oss_url(token["endpoint"], token["bucket"], token["object_key"]);
    if (!url) return std::unexpected(url.error());
    std::string date = http_date(now);
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(std::string("cannot rewind the compressed file"));
    auto size = snapshot->second;
    common::http::Request put{
        .method = "PUT",
        .url = *url,
        .headers = {{"Content-Type", "application/gzip"},
                    {"Content-Length", std::to_string(size)},
                    {"Date", date},
                    {"x-oss-security-token", token["security_token"]},
                    {"Authorization", oss_authorization(token["access_key_id"], token["access_key_secret"],
                                                        token["security_token"], token["bucket"], token["object_key"],
                                                        date)}},
        .body_fd = fd,
        .body_size = size};
    auto r = client.send(put);
    if (!r) return std::unexpected(std::string("object storage could not be reached"));
    if (r->status < 200 || r->status > 299) return std::unexpected(fmt::format("object storage answered {}", r->status));
    auto token_url = api_url(context, "upload-token");
    if (!token_url) return std::unexpected(token_url.error());
    return PendingConfirmation{token["log_id"], *token_url, context.account_id};
}

std::expected<void, std::string> complete_log(const AuthContext& context, const PendingConfirmation& record) {
    auto client = make_client();
    std::string body;
    common::json::Writer w(body);
    w.begin_object();
    w.key("log_id"), w.string(record.log_id);
    w.end_object();
    auto r = api_post(client, context, "report", body);
    if (!r) return std::unexpected(r.error());
    return {};
}

void upload_task(fw::App* app, AuthContext context, bool retry, std::optional<PendingConfirmation> record) {
    struct Release {
        ~Release() { g_busy.store(false, std::memory_order_release); }
    } release;
    if (!(record && retry)) {
        auto uploaded = upload_current_log(*app, context);
        if (!uploaded) {
            update_state(*app, "error", failure_code(uploaded.error()), std::nullopt);
            return;
        }
        record = std::move(*uploaded);
    }
    update_state(*app, "confirming", std::nullopt, record);
    auto done = complete_log(context, *record);
    if (done) update_state(*app, "success", std::nullopt, record);
    else update_state(*app, "confirmation_failed", failure_code(done.error()), record);
}

}  // namespace

void set_settings(Settings s) {
    std::lock_guard lock(g_settings_mutex);
    g_settings = std::move(s);
}

std::string UploadState::to_json_text() const {
    std::string out;
    common::json::Writer w(out);
    w.begin_object();
    w.key("revision"), w.unsigned_integer(revision);
    w.key("stage"), w.string(stage);
    w.key("logId"), log_id ? w.string(*log_id) : w.null();
    w.key("error"), error ? w.string(*error) : w.null();
    w.end_object();
    return out;
}

std::expected<std::string, std::string> api_url(const AuthContext& context, std::string_view name) {
    std::string text = fmt::format("{}/{}/auth/user/logs/{}", trim_chars(context.api_base_url, '/', false, true),
                                   trim_chars(context.http_prefix, '/', true, true), name);
    auto u = common::url::parse(text);
    if (!u || !u->host) return std::unexpected(std::string("the API address is not a URL"));
    bool secure = u->scheme == "https" ||
                  (u->scheme == "http" && (*u->host == "localhost" || *u->host == "127.0.0.1" || *u->host == "[::1]"));
    if (!secure || !u->username.empty() || !u->password.empty() || u->query || u->fragment) {
        return std::unexpected(std::string("the API address is not allowed"));
    }
    return u->serialize();
}

std::expected<std::string, std::string> oss_url(std::string_view endpoint, std::string_view bucket,
                                                std::string_view object_key) {
    auto e = common::url::parse(endpoint);
    if (!e || !e->host) return std::unexpected(std::string("the storage endpoint is not a URL"));
    auto suffix = settings().storage_domain_suffix;
    if (e->scheme != "https" || !e->host->starts_with("oss-") || !e->host->ends_with(suffix) || e->port ||
        !e->username.empty() || !e->password.empty() || e->query || e->fragment || e->path != "/") {
        return std::unexpected(std::string("the storage endpoint is not allowed"));
    }
    if (bucket.empty() || !std::all_of(bucket.begin(), bucket.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        })) {
        return std::unexpected(std::string("the bucket name is not allowed"));
    }
    if (object_key.empty() || object_key.front() == '/') return std::unexpected(std::string("the object key is not allowed"));
    for (std::string_view rest = object_key; ;) {
        auto slash = rest.find('/');
        auto segment = rest.substr(0, slash);
        if (segment == "." || segment == "..") return std::unexpected(std::string("the object key is not allowed"));
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    // Set through the URL, never written out and read again: a "?", "#" or "%2e%2e" in the key
    // would come back as a query, a fragment or a step up, and name another object than the
    // one the signature covers.
    common::url::Url u = *e;
    if (!common::url::set_host(u, fmt::format("{}.{}", bucket, *e->host))) {
        return std::unexpected(std::string("the storage host is not allowed"));
    }
    if (!common::url::set_literal_path(u, fmt::format("/{}", object_key))) {
        return std::unexpected(std::string("the object key is not allowed"));
    }
    return u.serialize();
}

std::string oss_authorization(std::string_view access_key_id, std::string_view secret, std::string_view security_token,
                              std::string_view bucket, std::string_view object_key, std::string_view date) {
    std::string to_sign = fmt::format("PUT\n\napplication/gzip\n{}\nx-oss-security-token:{}\n/{}/{}", date,
                                      security_token, bucket, object_key);
    auto mac = common::crypto::hmac_sha1(secret, to_sign);
    return fmt::format("OSS {}:{}", access_key_id, common::base64::encode(std::string_view(
                                                       reinterpret_cast<const char*>(mac.data()), mac.size())));
}

std::expected<void, std::string> open(fw::App& app) {
    auto workspace = app.get_webview(tabs::kWorkspaceLabel);
    if (!workspace) return std::unexpected(std::string("workspace_required"));
    auto window = app.get_window(workspace->window_label());
    if (auto r = tabs::switch_tab(app, window, tabs::kWorkspaceTabId); !r) return std::unexpected(r.error().message);
    app.emit_to(std::string(tabs::kWorkspaceLabel), std::string(kOpenEvent), nullptr);
    return {};
}

std::string get_log_upload_state() {
    UploadState copy;
    {
        std::lock_guard lock(g_state_mutex);
        copy = g_state;
    }
    if (copy.stage.empty()) copy.stage = "idle";
    return copy.to_json_text();
}

std::expected<void, std::string> set_log_upload_language(fw::App& app, const std::string& caller,
                                                         std::string_view language) {
    if (caller != tabs::kWorkspaceLabel) return std::unexpected(std::string("workspace_required"));
    std::string label = language.size() >= 2 && language.substr(0, 2) == "zh" ? "\u53d1\u9001\u65e5\u5fd7" : "Send Log";
    auto menu = app.app_menu();
    if (!menu) return {};
    for (auto& sub : menu->menus) {
        for (auto& entry : sub.entries) {
            if (entry.kind == fw::MenuEntry::Kind::Item && entry.id == "upload-logs") entry.label = label;
        }
    }
    (void)app.set_app_menu(std::move(*menu));
    return {};
}

std::expected<void, std::string> dismiss_log_upload(fw::App& app, const std::string& caller) {
    if (caller != tabs::kWorkspaceLabel) return std::unexpected(std::string("workspace_required"));
    UploadState copy;
    {
        std::lock_guard lock(g_state_mutex);
        if (g_state.stage != "error" && g_state.stage != "success") return {};
        ++g_state.revision;
        g_state.stage = "idle";
        g_state.log_id.reset();
        g_state.error.reset();
        g_state.pending.reset();
        copy = g_state;
    }
    app.emit_json_text(std::string(kStateEvent), copy.to_json_text());
    return {};
}

std::expected<void, std::string> send_desktop_log(fw::App& app, const std::string& caller, AuthContext context,
                                                  bool retry, const Spawn& spawn) {
    if (caller != tabs::kWorkspaceLabel) return std::unexpected(std::string("workspace_required"));
    if (!context.authorization || context.authorization->empty() || !context.account_id) {
        return std::unexpected(std::string("signed_out"));
    }
    if (g_busy.exchange(true, std::memory_order_acq_rel)) return std::unexpected(std::string("busy"));
    auto refuse = [](const char* text) {
        g_busy.store(false, std::memory_order_release);
        return std::unexpected(std::string(text));
    };
    std::optional<PendingConfirmation> pending;
    {
        std::lock_guard lock(g_state_mutex);
        pending = g_state.pending;
    }
    if (!pending && retry) return refuse("confirmation_missing");
    if (pending && !retry) return refuse("confirmation_pending");
    if (!pending) {
        update_state(app, "preparing", std::nullopt, std::nullopt);
    } else {
        auto url = api_url(context, "upload-token");
        if (!pending->account_id || pending->account_id != context.account_id || !url || *url != pending->token_url) {
            return refuse("wrong_account");
        }
        update_state(app, "confirming", std::nullopt, pending);
    }
    spawn([app = &app, context = std::move(context), retry, pending]() mutable {
        upload_task(app, std::move(context), retry, std::move(pending));
    });
    return {};
}

}  // namespace desktop::app::log_upload
