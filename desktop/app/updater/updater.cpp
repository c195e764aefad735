/*
 * Runs a self-update from feed to swapped install folder. A command takes a snapshot of the shared
 * settings, builds a checked updater from it, and asks the feed endpoints in turn until one gives
 * a usable answer. An accepted release is streamed to a file beside the install root, verified
 * against the configured key, unpacked into a sibling folder and exchanged with the root in one
 * rename. Errors below the commands carry a kind and sometimes an OS or HTTP cause; the commands
 * turn them into the phase-tagged errors the front end gets. Settings and hooks must be set before
 * a command runs, since the defaults hold no key and no restart.
 */
#include "desktop/app/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/archive/archive.hpp"
#include "common/base64/base64.hpp"
#include "common/http/http.hpp"
#include "common/json/bounded.hpp"
#include "common/text/utf8.hpp"
#include "common/json/writer.hpp"
#include "common/url/url.hpp"
#include "desktop/app/updater/install_folder.hpp"
#include "desktop/log/desktop_log.hpp"

namespace desktop::app::updater {

namespace {

// Guards g_settings and g_hooks. The getters hand out copies made under the lock, so it is never
// held while a hook runs or a request is in progress, and a command keeps the snapshot it took
// even if the settings change meanwhile.
std::mutex g_mutex;
Settings g_settings;
Hooks g_hooks;
// True while an install runs. It is separate from g_mutex because an install is long: a second
// caller is turned away at once instead of waiting.
std::atomic<bool> g_installing{false};

using Kind = OperationError::Kind;

// `os_error` stays 0 when no system call is behind the failure. The last member, the HTTP cause,
// is filled only by http_error.
OperationError op_error(Kind kind, std::string message, int os_error = 0) {
    return OperationError{kind, std::move(message), os_error, std::nullopt};
}
// The message is copied out before `e` is moved into the result; the other order would read a
// moved-from string.
OperationError http_error(common::http::Error e) {
    OperationError o{Kind::Http, e.message, 0, std::nullopt};
    o.http = std::move(e);
    return o;
}

// The feed's endpoints are https, and a redirect never takes the feed or the artifact off it.
common::http::Client updater_client(const Updater& u, std::optional<std::chrono::milliseconds> whole_request) {
    // `whole_request` bounds the complete exchange and is given only for the feed. A large
    // artifact may rightly take longer than any fixed limit, so its download passes nullopt and
    // relies on the low-speed window alone to end a stalled transfer.
    return common::http::Client(common::http::ClientOptions{
        .request_timeout = whole_request, .low_speed_time = u.low_speed_time, .https_redirects_only = true});
}

std::string trim(std::string_view s) {
    // Spelled out instead of std::isspace, so the result does not depend on the locale and a byte
    // above 127 is never passed as a negative value.
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Log form of an optional: "None" or "Some(...)". Text that comes from a caller goes through the
// JSON escaper, so a line break in it cannot split the log line. A date skips this, because
// display_date builds it from digits and fixed punctuation.
std::string debug_opt(const std::optional<std::string>& v, bool quote = true) {
    if (!v) return "None";
    if (!quote) return "Some(" + *v + ")";
    std::string out;
    common::json::append_escaped(out, *v);
    return "Some(" + out + ")";
}

// The search resumes behind the inserted text, so a value that itself contains `from` is not
// expanded again. `from` must not be empty: an empty needle is found at each position and the loop
// would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

std::string percent_encode_component(std::string_view s) {
    std::string out;
    // The unsigned type matters twice: std::isalnum is undefined for negative values other than
    // EOF, and the hex form must come out as two digits. In a version, "1.2.0+5" becomes
    // "1.2.0%2B5", as a bare plus in a query is often read as a space.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}


bool https_url(std::string_view text) {
    auto u = common::url::parse(text);
    return u && u->scheme == "https" && u->host;
}

// `feed_url`: where the manifest came from, after redirects. A feed read over TLS may not send
// the artifact's request in the clear: the signature guards its bytes, not what an observer
// learns from the request.
std::expected<Release, OperationError> decode_manifest(const nlohmann::json& j, const std::string& current,
                                                       std::string_view feed_url) {
    auto bad = [](std::string text) { return std::unexpected(op_error(Kind::ReleaseJson, std::move(text))); };
    if (!j.is_object()) return bad("invalid type: expected struct RemoteRelease");
    // `version` wins whenever the key is present, even with a null or a number as its value: that
    // is then a type error, and `name` is not tried. `name` serves only when `version` is absent.
    const nlohmann::json* version = nullptr;
    if (auto it = j.find("version"); it != j.end()) version = &*it;
    else if (auto n = j.find("name"); n != j.end()) version = &*n;
    if (!version) return bad("missing field `version`");
    if (!version->is_string()) return bad("invalid type for `version`, expected a string");
    // Parsing is lenient here, while check() parses the running version strictly. The text is kept
    // as the feed wrote it for display and for the comparison with the version the user accepted;
    // the parsed form serves the ordering.
    auto parsed = common::semver::parse_lenient(version->get<std::string>());
    if (!parsed) return bad(parsed.error());
    Release r;
    r.version = version->get<std::string>();
    r.parsed = *parsed;
    r.current_version = current;
    if (auto n = j.find("notes"); n != j.end() && !n->is_null()) {
        if (!n->is_string()) return bad("invalid type for `notes`, expected a string");
        r.notes = n->get<std::string>();
    }
    // An absent or null date leaves r.date empty, but a date that is present and malformed rejects
    // the whole manifest.
    if (auto d = j.find("pub_date"); d != j.end() && !d->is_null()) {
        if (!d->is_string()) return bad("invalid type for `pub_date`, expected a string");
        r.date = display_date(d->get<std::string>());
        if (!r.date) return bad("invalid value for `pub_date`, expected an RFC 3339 date and time");
    }
    // Fills the release's url and signature from one object, which is either a platform entry or
    // the manifest itself. Both fields must be strings, and neither the signature's content nor
    // the key is looked at until the download has finished.
    auto entry_of = [&](const nlohmann::json& e) -> std::expected<void, OperationError> {
        auto url = e.find("url");
        if (url == e.end() || !url->is_string()) return bad("the `url` field was not set on the updater response");
        auto sig = e.find("signature");
        if (sig == e.end() || !sig->is_string()) return bad("the `signature` field was not set on the updater response");
        r.url = url->get<std::string>();
        r.signature = sig->get<std::string>();
        if (https_url(feed_url) && !https_url(r.url)) {
            return bad("invalid value for `url`, expected an https URL as the feed was fetched over https");
        }
        return {};
    };
    // With a `platforms` map, the top-level url and signature are ignored. If the map has no entry
    // for this build, the release is still returned with an empty url: check() turns that into
    // TargetNotFound, but only after it has found the version to be newer. A missing or null
    // `platforms` means the manifest describes a single artifact at its top level.
    if (auto p = j.find("platforms"); p != j.end() && !p->is_null()) {
        if (!p->is_object()) return bad("invalid type for `platforms`, expected a map");
        auto entry = p->find(std::string(kTarget));
        if (entry != p->end()) {
            if (!entry->is_object()) return bad("invalid type for a platform entry, expected a struct");
            if (auto ok = entry_of(*entry); !ok) return std::unexpected(ok.error());
        }
    } else if (auto ok = entry_of(j); !ok) {
        return std::unexpected(ok.error());
    }
    return r;
}

}  // namespace

void set_settings(Settings s) {
    std::lock_guard lock(g_mutex);
    g_settings = std::move(s);
}
Settings settings() {
    std::lock_guard lock(g_mutex);
    return g_settings;
}
void set_hooks(Hooks h) {
    std::lock_guard lock(g_mutex);
    g_hooks = std::move(h);
}
Hooks hooks() {
    std::lock_guard lock(g_mutex);
    return g_hooks;
}

std::string_view default_endpoints() { return "https://quillary-dev-builds.storage.example/packages/latest.json"; }

std::optional<std::string> display_date(std::string_view t) {
    // YYYY-MM-DD[Tt ]HH:MM:SS[.frac](Z|z|+HH:MM|-HH:MM)
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        // The bounds test comes first, so asking for digits beyond the end of a short text yields
        // none instead of reading past it.
        if (at + n > t.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2), s = digits(17, 2);
    // The digit and length tests stand before the indexed ones on purpose: once they pass, the
    // text has at least 20 characters and t[4] to t[16] exist. Twenty is the 19 of the date and
    // time plus at least a "Z".
    if (!y || !mo || !d || !h || !mi || !s || t.size() < 20 || t[4] != '-' || t[7] != '-' ||
        (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    // Second 60 is accepted because RFC 3339 allows it for a leap second.
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    std::size_t i = 19;
    std::string frac;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') frac.push_back(t[i++]);
        if (frac.empty()) return std::nullopt;
    }
    while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
    // No fraction is written as ".0", so the output has the same shape with and without one. The
    // trimming above keeps at least one digit, so ".000" also ends as ".0".
    if (frac.empty()) frac = "0";
    std::string offset;
    // Both branches compare with the text's full length, which refuses anything after the offset.
    // The numeric form needs exactly six characters, so "+02:00" passes and becomes "+02:00:00",
    // while "+0200" is refused.
    if (i < t.size() && (t[i] == 'Z' || t[i] == 'z') && i + 1 == t.size()) {
        offset = "+00:00:00";
    } else if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && t[i + 3] == ':') {
        auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offset = fmt::format("{}{:02}:{:02}:00", t[i], *oh, *om);
    } else {
        return std::nullopt;
    }
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}", *y, *mo, *d, *h, *mi, *s, frac, offset);
}

// Validates everything before it builds the Updater, so a returned one has a parsed key and at
// least one https endpoint. A blank key has its own code, UPDATER_NOT_CONFIGURED, to tell a build
// without updates from one whose settings are wrong.
std::expected<Updater, DesktopUpdaterError> configured_updater() {
    auto s = settings();
    const std::string& version = s.current_version;
    auto fail = [&](std::string code, std::string message) {
        return std::unexpected(DesktopUpdaterError::make(std::move(code), Phase::Configure, std::move(message),
                                                         std::string(kTarget), version));
    };
    std::string key = trim(s.public_key);
    if (key.empty()) {
        return fail("UPDATER_NOT_CONFIGURED",
                    fmt::format("Desktop updater is not configured. Set {} before building the desktop app.", kKeySettingName));
    }
    // The key's lines joined into one, for the log line only: it shows the first 16 characters and
    // the length. Decoding below works on `key` itself.
    std::string joined;
    for (std::string_view rest = key; !rest.empty();) {
        auto nl = rest.find('\n');
        joined += trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    write_backend_log_line(fmt::format("[updater] configuring updater app_version={} pubkey={}\u2026 ({} chars)", version,
                                       joined.substr(0, 16), joined.size()));
    std::string raw = trim(s.endpoints);
    std::string source = "custom";
    if (raw.empty()) {
        raw = std::string(default_endpoints());
        source = "default";
    }
    std::vector<common::url::Url> urls;
    for (std::string_view rest = raw; !rest.empty();) {
        // substr(0, npos) takes all that is left, so the last piece needs no separator behind it.
        // Blank pieces are dropped, which lets a list end in a comma or hold empty lines; a
        // carriage return before a line break goes with the trim.
        auto cut = rest.find_first_of(",\n");
        auto piece = trim(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (piece.empty()) continue;
        auto u = common::url::parse(piece);
        if (!u) return fail("INVALID_ENDPOINT", u.error());
        urls.push_back(std::move(*u));
    }
    write_backend_log_line(fmt::format("[updater] endpoints source={} count={} raw={}", source, urls.size(), raw));
    for (std::size_t i = 0; i < urls.size(); ++i) {
        write_backend_log_line(fmt::format("[updater] endpoint[{}]={}", i, urls[i].serialize()));
    }
    auto decoded = common::base64::decode(key);
    if (!decoded) return fail("UPDATER_CONFIG_FAILED", "the updater public key is not valid base64");
    auto parsed_key = common::minisign::parse_public_key(std::string(decoded->begin(), decoded->end()));
    if (!parsed_key) return fail("UPDATER_CONFIG_FAILED", parsed_key.error());
    // Reached when the setting is not blank but holds only separators, such as ",": the default
    // list stands in for a blank setting alone.
    if (urls.empty()) return fail("UPDATER_CONFIG_FAILED", "Updater does not have any endpoints set.");
    Updater u;
    for (const auto& url : urls) {
        // One endpoint with another scheme fails the whole configuration; it is not skipped in
        // favour of the others.
        if (url.scheme != "https") {
            return fail("UPDATER_CONFIG_FAILED", "The configured updater endpoint must use a secure protocol like `https`.");
        }
        u.endpoints.push_back(url.serialize());
    }
    u.key = *parsed_key;
    u.current_version = version;
    u.install_root = s.install_root;
    u.executable = s.executable;
    u.max_artifact_bytes = s.max_artifact_bytes;
    u.feed_timeout = s.feed_timeout;
    u.low_speed_time = s.low_speed_time;
    write_backend_log_line("[updater] updater configured successfully");
    return u;
}

// Nothing in the optional means there is no update. A 204, or a version equal to or below the
// running one, settles the question at once and later endpoints are not asked. Fetch errors other
// than Body, statuses outside 2xx and manifests with bad fields move on to the next endpoint; a
// Body error or a reply that is not JSON ends the check.
std::expected<std::optional<Release>, OperationError> Updater::check() const {
    auto current = common::semver::parse(current_version);
    if (!current) return std::unexpected(op_error(Kind::Semver, current.error()));
    auto client = updater_client(*this, feed_timeout);
    std::optional<OperationError> remembered;
    // Taken by value: the placeholders are filled in a copy, and the configured endpoint keeps
    // them for the next check.
    for (auto endpoint : endpoints) {
        // Each placeholder is looked for both with plain braces and percent-encoded, because the
        // endpoints are the output of a URL serializer, which may have encoded the braces. Only
        // the version needs encoding; the two target names come from the fixed table in the
        // header.
        for (auto [placeholder, value] : {std::pair<std::string_view, std::string>{"{{current_version}}", percent_encode_component(current_version)},
                                          {"{{target}}", std::string(kTargetOs)},
                                          {"{{arch}}", std::string(kTargetArch)},
                                          {"%7B%7Bcurrent_version%7D%7D", percent_encode_component(current_version)},
                                          {"%7B%7Btarget%7D%7D", std::string(kTargetOs)},
                                          {"%7B%7Barch%7D%7D", std::string(kTargetArch)}}) {
            replace_all(endpoint, placeholder, value);
        }
        // The reply is limited to 16 MiB (16 << 20 bytes), as it is held in memory in full.
        auto r = client.fetch({.url = endpoint, .headers = {{"Accept", "application/json"}}}, 16u << 20);
        if (!r) {
            if (r.error().kind == common::http::ErrorKind::Body) return std::unexpected(http_error(r.error()));
            remembered = http_error(r.error());
            continue;
        }
        int status = r->first.status;
        if (status == 204) return std::nullopt;
        if (status < 200 || status > 299) continue;
        auto json = common::json::parse_bounded(r->second);
        if (json.is_discarded()) {
            return std::unexpected(http_error(common::http::Error{common::http::ErrorKind::Decode, false, false,
                                                                  "error decoding response body", "", {}}));
        }
        // The URL passed is the reply's, not the endpoint's, so that the https rule applies to the
        // address that actually served the manifest.
        auto release = decode_manifest(json, current_version, r->first.url);
        if (!release) {
            remembered = release.error();
            continue;
        }
        // Tested before the url, so a feed that has dropped this platform raises an error only
        // when it announces something newer.
        if (!(release->parsed > *current)) return std::nullopt;
        if (release->url.empty()) {
            return std::unexpected(op_error(
                Kind::TargetNotFound,
                fmt::format("the platform `{}` was not found in the response `platforms` object", kTarget)));
        }
        return std::optional<Release>(std::move(*release));
    }
    // `remembered` holds the latest error from the endpoints that were passed over. A plain bad
    // status leaves none, so a feed that answers only 404 ends in ReleaseNotFound.
    if (remembered) return std::unexpected(std::move(*remembered));
    return std::unexpected(op_error(Kind::ReleaseNotFound, "Could not fetch a valid release JSON from the remote"));
}

std::expected<std::filesystem::path, OperationError> Updater::download(
    const Release& release, const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
    const std::function<void()>& on_finish) const {
    // The file goes beside the root under a hidden name: for a root /home/u/app it is
    // /home/u/.app.update- and six random characters. mkostemp writes those characters into
    // `tmpl`, so `path` may be taken from it only after the call.
    auto dir = install_root.parent_path();
    std::string tmpl = (dir / ("." + install_root.filename().string() + ".update-XXXXXX")).string();
    // mkstemp creates the file exclusively with mode 0600.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(op_error(Kind::Io, std::strerror(errno), errno));
    std::filesystem::path path = tmpl;
    // Closes the descriptor on every return and deletes the file unless `keep` was set, which
    // happens only after the signature has been verified. A partial or rejected download therefore
    // does not outlive the call.
    struct Cleanup {
        std::filesystem::path path;
        int fd;
        bool keep = false;
        ~Cleanup() {
            ::close(fd);
            if (!keep) ::unlink(path.c_str());
        }
    } cleanup{path, fd};

    auto client = updater_client(*this, std::nullopt);
    std::optional<OperationError> failure;
    std::optional<std::uint64_t> total;
    std::uint64_t written = 0;
    // Judges the reply before its body is stored. Returning false stops the transfer, and
    // `failure` carries the reason out of the callback.
    auto on_head = [&](const common::http::Response& head) {
        if (head.status < 200 || head.status > 299) {
            failure = op_error(Kind::Download, fmt::format("Download request failed with status: {} {}", head.status,
                                                           common::http::reason_phrase(head.status)));
            return false;
        }
        // A length with anything but digits is ignored, not refused: `total` stays empty, progress
        // shows no total, and the count in on_body still enforces the cap.
        if (auto cl = head.header("content-length")) {
            std::uint64_t n = 0;
            bool ok = !cl->empty();
            for (char c : *cl) {
                if (c < '0' || c > '9') ok = false;
                else n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (ok) total = n;
        }
        if (total && *total > max_artifact_bytes) {
            failure = op_error(Kind::Download, "the update is larger than this application accepts");
            return false;
        }
        return true;
    };
    auto on_body = [&](std::span<const char> piece) {
        // Counted before the write, so the file never grows past the cap whatever length the
        // server announced. With a cap of 10 and 8 bytes written, a piece of 3 is refused whole.
        if (written + piece.size() > max_artifact_bytes) {
            failure = op_error(Kind::Download, "the update is larger than this application accepts");
            return false;
        }
        const char* p = piece.data();
        std::size_t left = piece.size();
        // write() may take only part of the buffer or be interrupted by a signal, so the loop goes
        // on until the piece is stored.
        while (left > 0) {
            ssize_t w = ::write(fd, p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                failure = op_error(Kind::Io, std::strerror(errno), errno);
                return false;
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        written += piece.size();
        if (on_chunk) on_chunk(piece.size(), total);
        return true;
    };
    auto r = client.send({.url = release.url, .headers = {{"Accept", "application/octet-stream"}}}, on_body, on_head);
    // Looked at before `r`: when a callback stopped the transfer, its own reason is more exact
    // than the client's report of an aborted request.
    if (failure) return std::unexpected(std::move(*failure));
    if (!r) return std::unexpected(http_error(r.error()));
    // Called when the last byte is in but before the signature is checked, so a download can be
    // announced as finished and still fail.
    if (on_finish) on_finish();

    // The feed's signature is base64 around the text of a minisign signature file: it is decoded,
    // checked to be UTF-8 and parsed, and then the stored file is verified against the configured
    // key. Each failure here has the kind Signature.
    auto decoded = common::base64::decode(trim(release.signature));
    if (!decoded) return std::unexpected(op_error(Kind::Signature, "the signature is not valid base64"));
    std::string text(decoded->begin(), decoded->end());
    if (!common::text::valid_utf8(text)) return std::unexpected(op_error(Kind::Signature, "the signature is not valid text"));
    auto signature = common::minisign::parse_signature(text);
    if (!signature) return std::unexpected(op_error(Kind::Signature, signature.error()));
    if (::fsync(fd) != 0) return std::unexpected(op_error(Kind::Io, std::strerror(errno), errno));
    if (auto v = common::minisign::verify_file(key, *signature, path); !v) {
        return std::unexpected(op_error(Kind::Signature, v.error()));
    }
    cleanup.keep = true;
    return path;
}

std::expected<void, OperationError> Updater::install(const std::filesystem::path& artifact) const {
    // exchange() sets the flag and tells who was first in one step. The guard that clears it is
    // declared only after this test, so a refused caller does not clear the flag of the install in
    // progress. Being declared before the cleanup below, that guard also runs last, after the
    // staged tree is gone.
    if (g_installing.exchange(true)) {
        return std::unexpected(op_error(Kind::Other, "an update is already being installed"));
    }
    struct Release {
        ~Release() { g_installing.store(false); }
    } release_flag;
    auto io = [](int err) { return std::unexpected(op_error(Kind::Io, std::strerror(err), err)); };
    // The new tree is built as a sibling of the root because a rename works only within one
    // filesystem.
    std::string tmpl = install_root.string() + ".new-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return io(errno);
    std::filesystem::path staged = tmpl;
    bool swapped = false;
    // Holds references, so it sees the value `swapped` has at the time of return.
    struct Cleanup {
        std::filesystem::path& path;
        bool& swapped;
        ~Cleanup() {
            // Before the swap the staged tree is the new one and goes; after it, it holds the
            // old tree, which the next start removes.
            std::error_code ec;
            if (!swapped) std::filesystem::remove_all(path, ec);
        }
    } cleanup{staged, swapped};
    ::chmod(staged.c_str(), 0755);
    if (auto x = common::archive::extract_tar_gz(artifact, staged); !x) {
        return std::unexpected(op_error(Kind::InvalidFormat, x.error()));
    }
    // The archive must hold the executable at its top level, under the name of the one now
    // running. lstat does not follow links, so a symbolic link of that name is refused too.
    auto exe = staged / executable.filename();
    struct stat st {};
    if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::unexpected(op_error(Kind::InstallFailed, "the executable is not found in the archive"));
    }
    // Must come after the unpacking, as it compares the root with the staged entries, and before
    // the sync, so that the record it writes into the staged tree is flushed along with the rest.
    if (auto own = check_own_folder(install_root, staged); !own) return std::unexpected(std::move(own.error()));
    int dfd = ::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return io(errno);
    // Flushes the new tree before it becomes the root; otherwise a power loss soon after the swap
    // could leave the root with empty or partial files. errno is saved because close() may
    // overwrite it.
    int rc = ::syncfs(dfd);
    int err = errno;
    ::close(dfd);
    if (rc != 0) return io(err);
    // The exchange is atomic: the root's path names either the old tree or the new one and is
    // never missing. From here on `staged` names the old tree, so `swapped` must be set before
    // anything can return.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, install_root.c_str(), RENAME_EXCHANGE) != 0) return io(errno);
    swapped = true;
    // Flushes the exchanged names themselves. A failure is not reported, since the new tree is
    // already in place and an error would make the caller treat the install as failed.
    int pfd = ::open(install_root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd >= 0) {
        ::fsync(pfd);
        ::close(pfd);
    }
    return {};
}

namespace {

// A server that sends one-byte records would otherwise get a line of about a hundred bytes into
// the desktop log for every byte, and could push the log through its rotations: the first and
// the last chunk get their line, and the chunks between them at most one a second.
class ProgressLines {
public:
    static constexpr std::chrono::seconds kEvery{1};

    // A chunk within a second of the last line is only counted and marked as held. With chunks at
    // 0.0, 0.4 and 0.9 seconds, the first gets a line and finish() writes the one for the third;
    // its downloaded_bytes covers all three, its chunk_length only the last.
    void chunk(std::size_t length, std::optional<std::uint64_t> total) {
        downloaded_ += length;
        last_ = {length, total};
        auto now = std::chrono::steady_clock::now();
        if (written_ && now - written_at_ < kEvery) {
            held_ = true;
            return;
        }
        write();
        written_at_ = now;
    }
    // After the last chunk: its line, unless it had one.
    void finish() {
        // write() clears `held_`, so a second finish() adds nothing. That happens when the
        // transfer completes and the signature then fails.
        if (held_) write();
    }

private:
    void write() {
        write_backend_log_line(fmt::format("[updater] download progress chunk_length={} downloaded_bytes={} content_length={}",
                                           last_.first, downloaded_,
                                           last_.second ? fmt::format("Some({})", *last_.second) : "None"));
        written_ = true;
        held_ = false;
    }

    std::uint64_t downloaded_ = 0;
    std::pair<std::size_t, std::optional<std::uint64_t>> last_;
    bool written_ = false, held_ = false;
    // Has a meaning only once `written_` is set; chunk() tests that first.
    std::chrono::steady_clock::time_point written_at_;
};

}  // namespace

std::expected<std::string, DesktopUpdaterError> check_for_update() {
    auto s = settings();
    write_backend_log_line(
        fmt::format("[updater] check_for_update requested current_version={} target={}", s.current_version, kTarget));
    auto updater = configured_updater();
    if (!updater) return std::unexpected(std::move(updater.error()));
    auto found = updater->check();
    if (!found) {
        auto e = DesktopUpdaterError::from_operation_error(Phase::Check, std::string(kTarget), s.current_version, found.error());
        e.log("check_for_update failed");
        return std::unexpected(std::move(e));
    }
    // The outer layer is failure or answer, the inner one release or none. No update is the JSON
    // text null, not an error.
    if (!*found) {
        write_backend_log_line("[updater] no update available");
        return std::string("null");
    }
    const auto& r = **found;
    // Only for the log: notes made of blanks count as absent here but still go to the front end as
    // they are.
    bool body_present = r.notes && !trim(*r.notes).empty();
    write_backend_log_line(fmt::format("[updater] update available current_version={} next_version={} date={} body_present={}",
                                       r.current_version, r.version, debug_opt(r.date, false), body_present));
    std::string out;
    common::json::Writer w(out);
    w.begin_object();
    w.key("version"), w.string(r.version);
    w.key("currentVersion"), w.string(r.current_version);
    w.key("body"), r.notes ? w.string(*r.notes) : w.null();
    w.key("date"), r.date ? w.string(*r.date) : w.null();
    w.end_object();
    return out;
}

// Asks the feed again instead of relying on an earlier check, then goes through download, shutdown
// of the automation, install and restart in that order. Each early return leaves the installed
// tree as it was, except the one for a missing restart hook, which comes after the swap.
std::optional<DesktopUpdaterError> download_and_install_update(const std::optional<std::string>& expected_version) {
    auto s = settings();
    auto h = hooks();
    std::string target(kTarget);
    write_backend_log_line(fmt::format("[updater] download_and_install_update requested current_version={} "
                                       "expected_version={} target={}",
                                       s.current_version, debug_opt(expected_version), target));
    auto updater = configured_updater();
    if (!updater) return std::move(updater.error());
    auto found = updater->check();
    if (!found) {
        auto e = DesktopUpdaterError::from_operation_error(Phase::PreInstallCheck, target, s.current_version, found.error());
        e.log("pre-install check failed");
        return e;
    }
    if (!*found) {
        return DesktopUpdaterError::make("NO_UPDATE_AVAILABLE", Phase::PreInstallCheck, "No update is currently available.",
                                         target, s.current_version);
    }
    const auto& r = **found;
    write_backend_log_line(fmt::format("[updater] install candidate current_version={} next_version={} date={} target={}",
                                       r.current_version, r.version, debug_opt(r.date, false), target));
    // Compares the text as the feed wrote it, so "v1.2.0" and "1.2.0" count as different. Without
    // an expected version, whatever newer release the feed now offers is taken.
    if (expected_version && *expected_version != r.version) {
        auto e = DesktopUpdaterError::version_changed(target, s.current_version, *expected_version, r.version);
        e.log("install candidate version changed");
        return e;
    }
    if (h.retry_distribution) h.retry_distribution();
    ProgressLines progress;
    auto artifact = updater->download(
        r, [&](std::size_t chunk, std::optional<std::uint64_t> total) { progress.chunk(chunk, total); },
        [&] {
            progress.finish();
            write_backend_log_line("[updater] download finished, starting install");
        });
    if (!artifact) {
        // Writes the last held chunk if the transfer broke off, so the log shows how far it got.
        progress.finish();
        auto e = DesktopUpdaterError::from_operation_error(Phase::DownloadInstall, target, s.current_version, artifact.error());
        e.log("download_and_install failed");
        return e;
    }
    // Takes over the file from download(), which leaves its removal to the caller, and covers the
    // return after a failed install. On success the file is unlinked before the restart is asked
    // for, as the process may end before this destructor runs.
    struct Remove {
        std::filesystem::path p;
        ~Remove() { ::unlink(p.c_str()); }
    } remove{*artifact};
    // Runs only once a verified artifact is at hand, so a failed download does not stop the
    // automation. If the install then fails, the application keeps running, and clear_exit_flags
    // is called for that case.
    if (h.shutdown_automation) h.shutdown_automation();
    auto installed = updater->install(*artifact);
    if (!installed) {
        if (h.clear_exit_flags) h.clear_exit_flags();
        auto e = DesktopUpdaterError::from_operation_error(Phase::DownloadInstall, target, s.current_version, installed.error());
        e.log("install failed");
        return e;
    }
    write_backend_log_line("[updater] download_and_install finished successfully");
    write_backend_log_line("[updater] restarting app after successful install");
    ::unlink(artifact->c_str());
    if (!h.restart) {
        return DesktopUpdaterError::make("UPDATER_OPERATION_FAILED", Phase::DownloadInstall,
                                         "the application could not restart", target, s.current_version);
    }
    // The restart is only asked for here; the process ends a little later, and nothing answers.
    h.restart();
    return std::nullopt;
}

}  // namespace desktop::app::updater
