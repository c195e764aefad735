#include "desktop/automation/files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "common/base64/base64.hpp"
#include "common/fs/fs.hpp"
#include "common/json/reader.hpp"
#include "desktop/automation/agent_request.hpp"
#include "desktop/automation/outputs.hpp"
#include "desktop/automation/sessions.hpp"
#include "desktop/automation/upload.hpp"
#include "common/url/url.hpp"

namespace desktop::automation::agent::files {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

SkillError file_error() {
    return SkillError::make("BROWSER_FILE_UNAVAILABLE", "The registered PDF is unavailable; download it again.");
}

namespace {

SkillError invalid(std::string m) { return SkillError::make("INVALID_BROWSER_COMMAND", std::move(m)); }

constexpr std::array<std::string_view, 15> kKeys = {"action",    "accountId",    "apiOrigin",    "taskId",       "workflowId",
                                                   "runId",     "callId",       "fileId",       "recordId",     "offset",
                                                   "fileVersion", "collectionId", "attachmentId", "reportErrorCode", "activity"};
constexpr std::array<std::string_view, 6> kActions = {"list", "workspace_uploads", "read", "save", "reject_report", "reported"};

// The digest is fetched once: a fetch per call costs more than hashing a version text.
std::string sha256_hex(std::string_view text) {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!md || EVP_Digest(text.data(), text.size(), d, &n, md, nullptr) != 1 || n != 32) std::abort();
    return outputs::hex(d, 32);
}

}  // namespace

std::expected<FilesRequest, std::string> decode_files_request(const json& value) {
    if (!value.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct FilesRequest", found_text(value)));
    for (const auto& [key, v] : value.items()) {
        if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) {
            std::string names;
            for (auto k : kKeys) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", k);
            return std::unexpected(fmt::format("unknown field `{}`, expected one of {}", key, names));
        }
    }
    FilesRequest r;
    auto get = [&](std::string_view k) -> const json* {
        auto it = value.find(std::string(k));
        return it == value.end() || it->is_null() ? nullptr : &*it;
    };
    auto text = [&](std::string_view k, bool required) -> std::expected<std::optional<std::string>, std::string> {
        const json* v = get(k);
        if (!v) {
            if (required) return std::unexpected(fmt::format("missing field `{}`", k));
            return std::nullopt;
        }
        if (!v->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", found_text(*v)));
        return v->get<std::string>();
    };
    // The action: a word, or an object naming the word with a null value.
    const json* a = get("action");
    if (!a) return std::unexpected(std::string("missing field `action`"));
    std::string word;
    if (a->is_string()) {
        word = a->get<std::string>();
    } else if (a->is_object() && a->size() == 1 && a->begin().value().is_null()) {
        word = a->begin().key();
    } else {
        return std::unexpected(fmt::format("invalid type: {}, expected enum Action", found_text(*a)));
    }
    if (std::find(kActions.begin(), kActions.end(), word) == kActions.end())
        return std::unexpected(fmt::format("unknown variant `{}`, expected one of `list`, `workspace_uploads`, `read`, `save`, "
                                           "`reject_report`, `reported`",
                                           word));
    r.action = word;
    struct Slot {
        std::string_view key;
        bool required;
        std::optional<std::string>* opt;
        std::string* req;
    };
    std::optional<std::string> account, origin, task;
    std::vector<Slot> slots = {{"accountId", true, &account, nullptr},      {"apiOrigin", true, &origin, nullptr},
                               {"taskId", true, &task, nullptr},            {"workflowId", false, &r.workflow_id, nullptr},
                               {"runId", false, &r.run_id, nullptr},        {"callId", false, &r.call_id, nullptr},
                               {"fileId", false, &r.file_id, nullptr},      {"recordId", false, &r.record_id, nullptr},
                               {"fileVersion", false, &r.file_version, nullptr}, {"collectionId", false, &r.collection_id, nullptr},
                               {"attachmentId", false, &r.attachment_id, nullptr}};
    for (auto& s : slots) {
        auto t = text(s.key, s.required);
        if (!t) return std::unexpected(t.error());
        *s.opt = std::move(*t);
    }
    r.account_id = *account;
    r.api_origin = *origin;
    r.task_id = *task;
    if (const json* o = get("offset")) {
        if (auto n = as_u64(*o)) r.offset = *n;
        else if (o->is_number_integer()) return std::unexpected(fmt::format("invalid value: {}, expected u64", found_text(*o)));
        else return std::unexpected(fmt::format("invalid type: {}, expected u64", found_text(*o)));
    }
    if (const json* c = get("reportErrorCode")) {
        if (auto n = as_u64(*c); n && *n <= 4294967295ULL) r.report_error_code = static_cast<std::uint32_t>(*n);
        else if (c->is_number_integer()) return std::unexpected(fmt::format("invalid value: {}, expected u32", found_text(*c)));
        else return std::unexpected(fmt::format("invalid type: {}, expected u32", found_text(*c)));
    }
    if (const json* act = get("activity")) {
        if (!act->is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct SavedActivity", found_text(*act)));
        for (auto k : {"id", "type", "taskId", "runId", "callId", "fileId", "collectionId", "attachmentId", "fileName", "status"}) {
            if (!act->contains(k)) return std::unexpected(fmt::format("missing field `{}`", k));
            if (!(*act)[k].is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", found_text((*act)[k])));
        }
        for (auto k : {"size", "ts"}) {
            if (!act->contains(k)) return std::unexpected(fmt::format("missing field `{}`", k));
            if (!as_u64((*act)[k])) return std::unexpected(fmt::format("invalid type: {}, expected u64", found_text((*act)[k])));
        }
        r.activity = *act;
    }
    return r;
}

json Identity::to_json() const { return json{{"taskId", task_id}, {"runId", run_id}, {"callId", call_id}, {"fileId", file_id}}; }

std::expected<std::string, SkillError> socket_url(std::string_view api_origin, std::string_view task_id) {
    auto u = common::url::parse(api_origin);
    if (!u) return std::unexpected(invalid("Invalid API origin."));
    auto refused = [] { return std::unexpected(invalid("Use the authenticated Quillary HTTPS API origin and an actual task ID.")); };
    if (!valid_id(task_id)) return refused();
    // The origin as a browser serializes it must be the text given: no path, no explicit default
    // port, a lower-case ASCII host, no user information.
    if (u->origin() != api_origin || !u->username.empty() || !u->password.empty() || u->scheme != "https") return refused();
    if (!u->host || u->host->empty()) return std::unexpected(invalid("Invalid WebSocket origin."));
    return fmt::format("wss://{}{}/api/v1/leafgate/tasks/{}/browser-control/client", *u->host,
                       u->port ? ":" + std::to_string(*u->port) : std::string(), task_id);
}

namespace {

// A root in the form the file system's canonical resolution gives: absolute, no "." or ".."
// component, no doubled or trailing separator. With no link on the way such a path is its own
// canonical form.
bool canonical_text(const std::string& root) {
    if (root.empty() || root.front() != '/') return false;
    if (root == "/") return true;
    if (root.back() == '/') return false;
    for (std::size_t at = 1; at <= root.size();) {
        std::size_t next = root.find('/', at);
        if (next == std::string::npos) next = root.size();
        std::string_view c(root.data() + at, next - at);
        if (c.empty() || c == "." || c == "..") return false;
        at = next + 1;
    }
    return true;
}

// The joined path of the plain names of `relative`, or nothing when a component is not one.
std::optional<fs::path> join_plain(const fs::path& root, const fs::path& relative) {
    if (relative.empty()) return std::nullopt;
    fs::path p = root;
    for (const auto& c : relative) {
        auto s = c.string();
        if (s.empty()) continue;  // a trailing separator
        if (c.has_root_path() || s == "." || s == ".." || s == "/") return std::nullopt;
        p /= c;
    }
    return p;
}

enum class Lookup { Opened, Refused, Unsupported };

// One lookup of the whole path in which the kernel refuses every symbolic link, the last
// component's included: no window between checking a component and using it, and one system
// call instead of one per component.
Lookup open_link_free(const fs::path& path, int flags, outputs::Fd& out) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
        if (fd >= 0) {
            out = outputs::Fd(static_cast<int>(fd));
            return Lookup::Opened;
        }
        if (errno == EINTR || errno == EAGAIN) continue;
        // Kernels before openat2, or a sandbox that filters it.
        if (errno == ENOSYS || errno == EPERM || errno == E2BIG) return Lookup::Unsupported;
        return Lookup::Refused;
    }
}

// The component-by-component form for systems without openat2.
bool walk_link_free(const fs::path& root, const fs::path& relative) {
    fs::path p = root;
    for (const auto& c : relative) {
        if (c.empty()) continue;
        p /= c;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    }
    // Every component below the root is a plain name that was just seen not to be a link, so
    // the joined path is canonical exactly when the root is.
    std::error_code ec;
    return fs::canonical(root, ec) == root && !ec;
}

// Opens root joined with relative when every component is a plain name, no component (the
// root's included) is a link and the root is canonical.
std::expected<outputs::Fd, SkillError> open_safe(const fs::path& root, const fs::path& relative, int flags) {
    auto p = join_plain(root, relative);
    if (!p) return std::unexpected(file_error());
    if (canonical_text(root.string())) {
        outputs::Fd fd;
        switch (open_link_free(*p, flags, fd)) {
        case Lookup::Opened: return fd;
        case Lookup::Refused: return std::unexpected(file_error());
        case Lookup::Unsupported: break;
        }
    }
    if (!walk_link_free(root, relative)) return std::unexpected(file_error());
    outputs::Fd fd(::open(p->c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(file_error());
    return fd;
}

// The canonical form of the home: as given when it is in that form and no link is on its way
// (one lookup), else what the file system resolves it to.
fs::path canonical_home(const fs::path& home, std::error_code& ec) {
    ec.clear();
    outputs::Fd fd;
    if (canonical_text(home.string()) && open_link_free(home, O_PATH | O_DIRECTORY, fd) == Lookup::Opened) return home;
    return fs::canonical(home, ec);
}

// The canonical home held open for the process. A chunked read of a large PDF is many calls in
// a row: each then looks its files up below this descriptor, one short lookup each, and checks
// that the home path still leads to the same directory with the one stat the existence test
// makes anyway.
struct Home {
    std::string given;
    fs::path path;  // canonical when opened
    outputs::Fd fd;  // O_PATH
    dev_t dev = 0;
    ino_t ino = 0;
};

std::shared_ptr<const Home> open_home(const fs::path& given, const struct stat& seen) {
    static std::mutex mutex;
    static std::shared_ptr<const Home> last;
    {
        std::lock_guard lock(mutex);
        if (last && last->given == given.native() && last->dev == seen.st_dev && last->ino == seen.st_ino) return last;
    }
    auto home = std::make_shared<Home>();
    home->given = given.native();
    Lookup found = Lookup::Refused;
    if (canonical_text(given.string())) {
        found = open_link_free(given, O_PATH | O_DIRECTORY, home->fd);
        if (found == Lookup::Opened) home->path = given;
    }
    if (found != Lookup::Opened) {
        std::error_code ec;
        home->path = fs::canonical(given, ec);
        if (ec) return nullptr;
        found = open_link_free(home->path, O_PATH | O_DIRECTORY, home->fd);
        if (found == Lookup::Unsupported) home->fd = outputs::Fd(::open(home->path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        else if (found == Lookup::Refused) return nullptr;
    }
    struct stat st {};
    if (!home->fd || ::fstat(home->fd.get(), &st) != 0) return nullptr;
    home->dev = st.st_dev;
    home->ino = st.st_ino;
    std::lock_guard lock(mutex);
    last = home;
    return home;
}

// `relative` as the plain names it is made of, joined by single separators; nothing when a
// component is not a plain name (the rule of join_plain).
std::optional<std::string> plain_relative(std::string_view relative) {
    if (relative.empty() || relative.front() == '/') return std::nullopt;
    std::string out;
    out.reserve(relative.size());
    for (std::size_t at = 0; at < relative.size();) {
        std::size_t next = relative.find('/', at);
        if (next == std::string_view::npos) next = relative.size();
        std::string_view c = relative.substr(at, next - at);
        at = next + 1;
        if (c.empty()) continue;
        if (c == "." || c == "..") return std::nullopt;
        if (!out.empty()) out += '/';
        out += c;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Opens a path below the home in one lookup that refuses every link and any way out of it.
std::expected<outputs::Fd, SkillError> open_below(const Home& home, std::string_view relative, int flags) {
    auto rel = plain_relative(relative);
    if (!rel) return std::unexpected(file_error());
    auto fd = common::fs::open_beneath(home.fd.get(), *rel, flags);
    if (!fd) return std::unexpected(file_error());
    return outputs::Fd(*fd);
}

// What a file version is made of, and the file's type: a read compares stamps and hashes only
// the one its answer names.
struct Stamp {
    std::uint64_t size = 0, dev = 0, ino = 0;
    std::int64_t mtime_sec = 0, btime_sec = 0, ctime_sec = 0;
    std::uint32_t mtime_nsec = 0, btime_nsec = 0, ctime_nsec = 0;
    bool created = false;
    std::uint16_t mode = 0;
    bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return std::nullopt;
    if (!(sx.stx_mask & STATX_MTIME) || sx.stx_mtime.tv_sec < 0) return std::nullopt;
    Stamp s;
    s.size = sx.stx_size;
    s.mode = sx.stx_mode;
    s.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    s.ino = sx.stx_ino;
    s.mtime_sec = sx.stx_mtime.tv_sec;
    s.mtime_nsec = sx.stx_mtime.tv_nsec;
    // Birth time only where the file system records it.
    if (sx.stx_mask & STATX_BTIME) {
        if (sx.stx_btime.tv_sec < 0) return std::nullopt;
        s.created = true;
        s.btime_sec = sx.stx_btime.tv_sec;
        s.btime_nsec = sx.stx_btime.tv_nsec;
    }
    s.ctime_sec = sx.stx_ctime.tv_sec;
    s.ctime_nsec = sx.stx_ctime.tv_nsec;
    return s;
}

std::string version_of(const Stamp& s) {
    auto time_text = [](std::int64_t sec, std::uint32_t nsec) {
        return fmt::format("{{\"secs_since_epoch\":{},\"nanos_since_epoch\":{}}}", static_cast<std::uint64_t>(sec), nsec);
    };
    return sha256_hex(fmt::format("[{},{},{},[{},{},{},{}]]", s.size, time_text(s.mtime_sec, s.mtime_nsec),
                                  s.created ? time_text(s.btime_sec, s.btime_nsec) : std::string("null"), s.dev, s.ino, s.ctime_sec,
                                  static_cast<std::int64_t>(s.ctime_nsec)));
}

// ---- index records ----

namespace json_in = common::json;

// The keys a record reads, in its own object and in its `file` object: only these may not be
// given twice. Any other key is not the record's business, nor is what the kept upload state
// holds (a newer writer's object), so a repeat there leaves the record readable.
constexpr std::array<std::string_view, 12> kRecordKeys = {"version", "artifactId", "state",  "accountId",  "apiOrigin", "taskId",
                                                          "runId",   "callId",     "fileId", "relativePath", "file",     "workspaceUpload"};
constexpr std::array<std::string_view, 3> kFileKeys = {"fileName", "size", "mediaType"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A whole value as the record keeps it: a key given twice keeps its last value.
std::optional<json> parse_kept(std::string_view text) {
    json v = json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

bool read_text(json_in::Reader& in, std::string& out) {
    auto kind = in.peek();
    return kind && *kind == json_in::Kind::String && in.read_string(out);
}

bool read_unsigned(json_in::Reader& in, std::uint64_t& out) {
    auto kind = in.peek();
    if (!kind || *kind != json_in::Kind::Number) return false;
    auto n = in.read_number();
    if (!n || n->type != json_in::Number::Type::Unsigned) return false;
    out = n->u;
    return true;
}

// An exported file's entry in either of its forms, as outputs::file_info reads it.
std::optional<json> read_file_info(json_in::Reader& in) {
    auto kind = in.peek();
    if (!kind) return std::nullopt;
    std::string name, media;
    std::uint64_t size = 0;
    if (*kind == json_in::Kind::Array) {
        if (!in.begin_array()) return std::nullopt;
        auto element = [&] {
            auto more = in.next_element();
            return more && *more;
        };
        if (!element() || !read_text(in, name) || !element() || !read_unsigned(in, size) || !element() || !read_text(in, media))
            return std::nullopt;
        auto more = in.next_element();
        if (!more || *more) return std::nullopt;
    } else if (*kind == json_in::Kind::Object) {
        if (!in.begin_object()) return std::nullopt;
        unsigned seen = 0;
        std::string_view key;
        for (;;) {
            auto more = in.next_key(key);
            if (!more) return std::nullopt;
            if (!*more) break;
            unsigned bit = key == kFileKeys[0] ? 1 : key == kFileKeys[1] ? 2 : key == kFileKeys[2] ? 4 : 0;
            if (bit & seen) return std::nullopt;
            seen |= bit;
            bool ok = bit == 1   ? read_text(in, name)
                      : bit == 2 ? read_unsigned(in, size)
                      : bit == 4 ? read_text(in, media)
                                 : in.skip_value().has_value();
            if (!ok) return std::nullopt;
        }
        if (seen != 7) return std::nullopt;
    } else {
        return std::nullopt;
    }
    json info = json::object();
    info["fileName"] = std::move(name);
    info["size"] = size;
    info["mediaType"] = std::move(media);
    return info;
}

// An index record read straight from its text in one pass, as strictly as a parse of the
// whole value would read it (one object, white space around it only, none of the record's own
// keys given twice): the record's own fields land in place, anything else is only checked.
std::optional<ExportRecord> decode_export_record(std::string_view text) {
    json_in::Reader in(text);
    auto kind = in.peek();
    if (!kind || *kind != json_in::Kind::Object || !in.begin_object()) return std::nullopt;
    ExportRecord r;
    struct Text {
        std::string_view key;
        std::string ExportRecord::*into;
    };
    static constexpr std::array<Text, 8> kTexts = {{{"artifactId", &ExportRecord::artifact_id},
                                                    {"state", &ExportRecord::state},
                                                    {"accountId", &ExportRecord::account_id},
                                                    {"apiOrigin", &ExportRecord::api_origin},
                                                    {"taskId", &ExportRecord::task_id},
                                                    {"runId", &ExportRecord::run_id},
                                                    {"callId", &ExportRecord::call_id},
                                                    {"relativePath", &ExportRecord::relative_path}}};
    constexpr unsigned kVersion = 1u << 8, kFileId = 1u << 9, kFile = 1u << 10, kUpload = 1u << 11;
    unsigned seen = 0;
    std::string_view key;
    for (;;) {
        auto more = in.next_key(key);
        if (!more) return std::nullopt;
        if (!*more) break;
        unsigned bit = 0;
        std::size_t text_at = kTexts.size();
        for (std::size_t i = 0; i < kTexts.size(); ++i)
            if (kTexts[i].key == key) text_at = i;
        if (text_at < kTexts.size()) bit = 1u << text_at;
        else if (key == "version") bit = kVersion;
        else if (key == "fileId") bit = kFileId;
        else if (key == "file") bit = kFile;
        else if (key == "workspaceUpload") bit = kUpload;
        if (bit & seen) return std::nullopt;
        seen |= bit;
        if (text_at < kTexts.size()) {
            if (!read_text(in, r.*kTexts[text_at].into)) return std::nullopt;
        } else if (bit == kVersion) {
            std::uint64_t v = 0;
            if (!read_unsigned(in, v) || v > 0xffffffffULL) return std::nullopt;
            r.version = static_cast<std::uint32_t>(v);
        } else if (bit == kFileId || bit == kFile || bit == kUpload) {
            auto next = in.peek();
            if (!next) return std::nullopt;
            if (*next == json_in::Kind::Null) {
                if (!in.read_null()) return std::nullopt;
            } else if (bit == kFileId) {
                if (!read_text(in, r.file_id.emplace())) return std::nullopt;
            } else if (bit == kFile) {
                r.file = read_file_info(in);
                if (!r.file) return std::nullopt;
            } else {
                // Kept whole; records carry it only once an upload began.
                auto raw = in.read_raw();
                if (!raw) return std::nullopt;
                r.workspace_upload = parse_kept(*raw);
                if (!r.workspace_upload) return std::nullopt;
            }
        } else if (!in.skip_value()) {
            return std::nullopt;
        }
    }
    if (!in.finish()) return std::nullopt;
    if ((seen & (kVersion | 0xffu)) != (kVersion | 0xffu)) return std::nullopt;
    return r;
}

// The whole text as one value, refused when one of the record's own keys is given twice.
std::optional<json> parse_record(std::string_view text) {
    enum class Kind { Record, File, Other };
    std::vector<std::pair<Kind, std::set<std::string>>> objects;  // the open objects, innermost last
    std::string record_key;  // the record's key whose value is being read
    bool repeated = false;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                objects.emplace_back(depth == 0                            ? Kind::Record
                                     : depth == 1 && record_key == "file" ? Kind::File
                                                                           : Kind::Other,
                                     std::set<std::string>{});
                break;
            case json::parse_event_t::object_end:
                if (!objects.empty()) objects.pop_back();
                break;
            case json::parse_event_t::key: {
                if (objects.empty()) break;
                auto& [kind, keys] = objects.back();
                const auto& name = parsed.get_ref<const std::string&>();
                if (kind == Kind::Record) record_key = name;
                bool own = (kind == Kind::Record && one_of(kRecordKeys, name)) || (kind == Kind::File && one_of(kFileKeys, name));
                if (own && !keys.insert(name).second) repeated = true;
                break;
            }
            default: break;
        }
        return true;
    };
    json v = json::parse(text.begin(), text.end(), cb, false);
    if (v.is_discarded() || repeated) return std::nullopt;
    return v;
}

// The record as a whole parse reads it. The one pass above goes only 127 levels deep and takes
// no byte order mark, while a record may carry deeper values (the workspace upload's response
// is the web service's object, kept whole): what that pass refuses is read this way, so that
// both read exactly the same records.
std::optional<ExportRecord> decode_parsed_record(std::string_view text) {
    auto v = parse_record(text);
    if (!v || !v->is_object()) return std::nullopt;
    json& o = *v;
    ExportRecord r;
    auto version = o.find("version");
    if (version == o.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() > 0xffffffffULL) return std::nullopt;
    r.version = version->get<std::uint32_t>();
    struct F {
        const char* key;
        std::string* into;
    };
    for (auto [key, into] : std::array<F, 8>{{{"artifactId", &r.artifact_id}, {"state", &r.state}, {"accountId", &r.account_id},
                                              {"apiOrigin", &r.api_origin},   {"taskId", &r.task_id}, {"runId", &r.run_id},
                                              {"callId", &r.call_id},         {"relativePath", &r.relative_path}}}) {
        auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        *into = it->get<std::string>();
    }
    if (auto it = o.find("fileId"); it != o.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        r.file_id = it->get<std::string>();
    }
    if (auto it = o.find("file"); it != o.end() && !it->is_null()) {
        r.file = outputs::file_info(*it);
        if (!r.file) return std::nullopt;
    }
    // Moved, not copied: a copy recurses once per level, and a record of 64 KiB nests 32,000 deep.
    if (auto it = o.find("workspaceUpload"); it != o.end() && !it->is_null()) r.workspace_upload = std::move(*it);
    return r;
}

std::optional<ExportRecord> decode_record(std::string_view text) {
    if (auto r = decode_export_record(text)) return r;
    return decode_parsed_record(text);
}

// A record file's bytes after the open: a regular file of at most 65,536 bytes.
std::optional<std::string> read_record_bytes(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536) return std::nullopt;
    // One byte more than the file's size is asked for: a regular file answers short only at
    // its end, so one read usually is the whole file.
    std::string text;
    std::size_t want = static_cast<std::size_t>(st.st_size) + 1, got = 0;
    text.resize(want);
    for (;;) {
        ssize_t n = ::read(fd, text.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
        if (n == 0 || got < want) break;
        // The file grew after the stat.
        if (want > 65536) return std::nullopt;
        want = std::min<std::size_t>(want * 2, 65537);
        text.resize(want);
    }
    text.resize(got);
    return text;
}

}  // namespace

std::expected<fs::path, SkillError> safe_path(const fs::path& root, const fs::path& relative) {
    auto fd = open_safe(root, relative, O_PATH);
    if (!fd) return std::unexpected(fd.error());
    return *join_plain(root, relative);
}

std::expected<json, SkillError> read_record_json(const fs::path& path) {
    // A link fails the open; non-blocking keeps a FIFO from stalling it.
    outputs::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(file_error());
    auto text = read_record_bytes(fd.get());
    if (!text) return std::unexpected(file_error());
    auto v = outputs::parse_strict(*text);
    if (!v) return std::unexpected(file_error());
    return *v;
}

std::expected<ExportRecord, SkillError> read_export_record(const fs::path& path) {
    outputs::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(file_error());
    auto text = read_record_bytes(fd.get());
    if (!text) return std::unexpected(file_error());
    auto r = decode_record(*text);
    if (!r) return std::unexpected(file_error());
    r->path = path;
    return std::move(*r);
}

std::expected<Identity, SkillError> identity(const FilesRequest& r) {
    if (!r.run_id || !r.call_id || !r.file_id) return std::unexpected(file_error());
    if (!valid_file_reference(*r.run_id) || !outputs::parse_uuid(*r.call_id) || !valid_file_reference(*r.file_id))
        return std::unexpected(file_error());
    return Identity{r.task_id, *r.run_id, *r.call_id, *r.file_id};
}

Identity record_identity(const ExportRecord& r) {
    return Identity{r.task_id, r.run_id, r.call_id, r.file_id ? *r.file_id : r.call_id + ":0"};
}

bool valid_record(const ExportRecord& r, const fs::path& record_path, const std::string& scope, const FilesRequest& request) {
    if (r.version != 1 || r.state != "succeeded") return false;
    if (r.api_origin != request.api_origin || r.account_id != request.account_id || r.task_id != request.task_id) return false;
    if (!valid_file_reference(r.run_id) || !outputs::parse_uuid(r.call_id) || (r.file_id && !valid_file_reference(*r.file_id)))
        return false;
    if (!outputs::parse_uuid(r.artifact_id) || r.artifact_id != record_path.stem().string()) return false;
    // Its components as a path reads them: a doubled separator separates once, a trailing one
    // leaves an empty last component.
    std::string_view rel = r.relative_path;
    if (rel.starts_with('/')) return false;
    std::array<std::string_view, 6> parts;
    std::size_t count = 0;
    for (std::size_t at = 0; at <= rel.size();) {
        std::size_t next = std::min(rel.find('/', at), rel.size());
        std::string_view c = rel.substr(at, next - at);
        bool last = next == rel.size();
        at = next + 1;
        if (c.empty() && !last) continue;
        if (c.empty() || c == "." || c == ".." || count == parts.size()) return false;
        parts[count++] = c;
    }
    if (count != 6 || parts[0] != "outputs" || parts[1] != scope || parts[4] != "downloads") return false;
    if (!r.file) return false;
    auto size = (*r.file)["size"].get<std::uint64_t>();
    if (request.action == "workspace_uploads") return size >= 1;
    return size >= 5 && size <= kPdfMax;
}

std::expected<std::vector<ExportRecord>, SkillError> registered(const fs::path& home, const FilesRequest& request) {
    std::string scope = scope_key(request.api_origin, request.account_id);
    fs::path rel = fs::path("output-index") / scope;
    std::error_code ec;
    bool there = fs::exists(home / rel, ec);
    if (ec) return std::unexpected(file_error());
    std::vector<ExportRecord> out;
    if (!there) return out;
    auto dir = safe_path(home, rel);
    if (!dir) return std::unexpected(dir.error());
    fs::directory_iterator it(*dir, ec), end;
    if (ec) return std::unexpected(file_error());
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(file_error());
        const auto& p = it->path();
        if (p.extension() != ".json") continue;
        auto rec = read_export_record(p);
        if (!rec) continue;
        if (valid_record(*rec, p, scope, request)) out.push_back(std::move(*rec));
    }
    if (ec) return std::unexpected(file_error());
    return out;
}

std::expected<int, SkillError> open_pdf(const fs::path& home, const ExportRecord& record) {
    // The check of the path and the open are one lookup.
    auto opened = open_safe(home, record.relative_path, O_RDONLY | O_NONBLOCK);
    if (!opened) return std::unexpected(opened.error());
    outputs::Fd fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !record.file || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != (*record.file)["size"].get<std::uint64_t>())
        return std::unexpected(file_error());
    // Regular files ignore O_NONBLOCK; it only kept a FIFO from stalling the open.
    char head[5];
    std::size_t got = 0;
    while (got < 5) {
        ssize_t n = ::read(fd.get(), head + got, 5 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(file_error());
        got += static_cast<std::size_t>(n);
    }
    if (std::string_view(head, 5) != "%PDF-") return std::unexpected(file_error());
    if (auto again = safe_path(home, record.relative_path); !again) return std::unexpected(again.error());
    return fd.release();
}

std::expected<std::string, SkillError> file_version(int fd) {
    auto s = stamp_of(fd);
    if (!s) return std::unexpected(file_error());
    return version_of(*s);
}

// ---- receipts ----

namespace {

std::string key_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

const std::array<const char*, 12> kActivityKeys = {"id", "type", "taskId", "runId", "callId", "fileId",
                                                   "collectionId", "attachmentId", "fileName", "size", "status", "ts"};

ordered activity_ordered(const json& a) {
    ordered out = ordered::object();
    for (auto k : kActivityKeys) out[k] = a[k];
    return out;
}

struct Receipt {
    std::string account_id, api_origin;
    Identity id;
    std::string collection_id, attachment_id, state;
    std::optional<std::uint32_t> report_error_code;
    std::optional<json> activity;

    // The stored order: the account scope first, then the answer's keys.
    ordered stored() const {
        ordered o = ordered::object();
        o["accountId"] = account_id;
        o["apiOrigin"] = api_origin;
        ordered answer = saved();
        for (auto& [k, v] : answer.items()) o[k] = v;
        return o;
    }
    ordered saved() const {
        ordered o = ordered::object();
        o["taskId"] = id.task_id;
        o["runId"] = id.run_id;
        o["callId"] = id.call_id;
        o["fileId"] = id.file_id;
        o["collectionId"] = collection_id;
        o["attachmentId"] = attachment_id;
        o["state"] = state;
        if (report_error_code) o["reportErrorCode"] = *report_error_code;
        if (activity) o["activity"] = activity_ordered(*activity);
        return o;
    }
};

std::expected<Receipt, SkillError> read_receipt(const fs::path& path) {
    auto v = read_record_json(path);
    if (!v || !v->is_object()) return std::unexpected(file_error());
    const json& o = *v;
    Receipt r;
    struct F {
        const char* key;
        std::string* into;
    };
    for (auto [key, into] : std::vector<F>{{"accountId", &r.account_id}, {"apiOrigin", &r.api_origin}, {"taskId", &r.id.task_id},
                                          {"runId", &r.id.run_id},         {"callId", &r.id.call_id},     {"fileId", &r.id.file_id},
                                          {"collectionId", &r.collection_id}, {"attachmentId", &r.attachment_id},
                                          {"state", &r.state}}) {
        if (!o.contains(key) || !o[key].is_string()) return std::unexpected(file_error());
        *into = o[key].get<std::string>();
    }
    if (o.contains("reportErrorCode") && !o["reportErrorCode"].is_null()) {
        const json& c = o["reportErrorCode"];
        if (!c.is_number_unsigned() || c.get<std::uint64_t>() > 0xffffffffULL) return std::unexpected(file_error());
        r.report_error_code = c.get<std::uint32_t>();
    }
    if (o.contains("activity") && !o["activity"].is_null()) {
        const json& a = o["activity"];
        if (!a.is_object()) return std::unexpected(file_error());
        for (auto k : kActivityKeys) {
            bool number = std::string_view(k) == "size" || std::string_view(k) == "ts";
            if (!a.contains(k) || (number ? !a[k].is_number_unsigned() : !a[k].is_string())) return std::unexpected(file_error());
        }
        r.activity = a;
    }
    return r;
}

std::expected<void, SkillError> write_receipt(const fs::path& path, const Receipt& r) {
    std::string text;
    try {
        text = r.stored().dump();
    } catch (const json::exception&) {
        return std::unexpected(file_error());
    }
    outputs::ReplaceTexts texts;
    texts.create = "Cannot prepare the PDF save receipt.";
    texts.write = "Cannot persist the PDF save receipt.";
    texts.move = "Cannot commit the PDF save receipt.";
    texts.append_system_text = false;
    if (auto w = outputs::replace_file(path, text, false, texts); !w) return w;
    // A receipt may stand for a save into the user's library: keep the rename across a crash.
    if (auto s = outputs::sync_dir(path.parent_path(), "Cannot commit the PDF save receipt."); !s)
        return std::unexpected(SkillError::make("write_failed", "Cannot commit the PDF save receipt."));
    return {};
}

bool accepted_activity(const json& a, const Identity& id, const FilesRequest& r) {
    auto s = [&](const char* k) { return a[k].get<std::string>(); };
    return s("taskId") == id.task_id && s("runId") == id.run_id && s("callId") == id.call_id && s("fileId") == id.file_id &&
           s("collectionId") == *r.collection_id && s("attachmentId") == *r.attachment_id && s("type") == "browser_file_saved" &&
           s("status") == "saved" && s("id").starts_with("browser_file_saved:") && s("id").size() <= 512 &&
           s("fileName").size() <= 1024 && as_u64(a["size"]).value_or(kPdfMax + 1) <= kPdfMax;
}

std::expected<json, SkillError> receipt_action(const fs::path& home, const FilesRequest& r, const Identity& id) {
    if (!r.collection_id || !valid_file_reference(*r.collection_id)) return std::unexpected(invalid("Invalid KB collection ID."));
    if (!r.attachment_id || !valid_file_reference(*r.attachment_id)) return std::unexpected(invalid("Invalid KB attachment ID."));
    auto d = safe_path(home, fs::path("output-index") / scope_key(r.api_origin, r.account_id));
    if (!d) return std::unexpected(d.error());
    auto f = outputs::directory(*d, "saves");
    if (!f) return std::unexpected(f.error());
    fs::path p = *f / receipt_name(id, *r.collection_id, *r.attachment_id);
    std::error_code ec;
    bool exists = fs::exists(fs::symlink_status(p, ec));
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(file_error());
    std::optional<Receipt> existing;
    if (exists) {
        auto e = read_receipt(p);
        if (!e) return std::unexpected(e.error());
        if (e->account_id != r.account_id || e->api_origin != r.api_origin || e->id != id || e->collection_id != *r.collection_id ||
            e->attachment_id != *r.attachment_id)
            return std::unexpected(file_error());
        existing = std::move(*e);
    }
    auto answer = [](const Receipt& rc) { return json::parse(rc.saved().dump()); };
    if (r.action == "save") {
        if (existing) return answer(*existing);
        auto recs = registered(home, r);
        if (!recs) return std::unexpected(recs.error());
        bool found = std::any_of(recs->begin(), recs->end(), [&](const ExportRecord& x) { return record_identity(x) == id; });
        if (!found) return std::unexpected(file_error());
        Receipt fresh{r.account_id, r.api_origin, id, *r.collection_id, *r.attachment_id, "pending", std::nullopt, std::nullopt};
        if (auto w = write_receipt(p, fresh); !w) return std::unexpected(w.error());
        return answer(fresh);
    }
    if (!existing) return std::unexpected(file_error());
    if (r.action == "reject_report") {
        if (!r.report_error_code || (*r.report_error_code != 100000082 && *r.report_error_code != 100000083))
            return std::unexpected(invalid("Unknown file save rejection."));
        if (existing->state == "reported") return answer(*existing);
        Receipt next = *existing;
        next.state = "pending";
        next.report_error_code = *r.report_error_code;
        next.activity.reset();
        if (auto w = write_receipt(p, next); !w) return std::unexpected(w.error());
        return answer(next);
    }
    // "reported"
    if (!r.activity || !accepted_activity(*r.activity, id, r))
        return std::unexpected(invalid("Saved activity does not match this file and attachment."));
    Receipt next = *existing;
    next.state = "reported";
    next.report_error_code.reset();
    next.activity = *r.activity;
    if (auto w = write_receipt(p, next); !w) return std::unexpected(w.error());
    return answer(next);
}

// The front end reads one file at a time: a process-wide lock keeps a receipt write and a
// listing from interleaving.
std::mutex& file_access() {
    static std::mutex m;
    return m;
}

// The chunk's buffer, kept by each pool thread: a chunk neither allocates nor clears 256 KiB.
char* chunk_buffer() {
    thread_local std::unique_ptr<char[]> buffer(new char[kChunk]);
    return buffer.get();
}

bool pread_all(int fd, char* into, std::size_t n, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t k = ::pread(fd, into + got, n - got, static_cast<off_t>(offset + got));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        got += static_cast<std::size_t>(k);
    }
    return true;
}

// `home_given` is the home as the caller named it, `home` the directory it led to.
std::expected<json, SkillError> read_action(const fs::path& home_given, const Home& home, const FilesRequest& r, const Identity& id) {
    if (!r.offset) return std::unexpected(file_error());
    std::uint64_t offset = *r.offset;
    // Chunk after chunk names the same scope.
    thread_local std::string scope_origin, scope_account, scope;
    if (scope.empty() || scope_origin != r.api_origin || scope_account != r.account_id) {
        scope = scope_key(r.api_origin, r.account_id);
        scope_origin = r.api_origin;
        scope_account = r.account_id;
    }
    std::optional<ExportRecord> record;
    if (offset == 0 || !r.record_id) {
        std::error_code ec;
        auto canonical = canonical_home(home_given, ec);
        if (ec) return std::unexpected(file_error());
        auto recs = registered(canonical, r);
        if (!recs) return std::unexpected(recs.error());
        for (auto& x : *recs) {
            if (record_identity(x) != id) continue;
            if (record) return std::unexpected(file_error());
            record = std::move(x);
        }
        if (!record) return std::unexpected(file_error());
    } else {
        if (r.record_id->size() > 36 || !outputs::parse_uuid(*r.record_id)) return std::unexpected(file_error());
        // The lookup that opens the record is its path check: no link, nothing outside the home.
        std::string rel = "output-index/" + scope + "/" + *r.record_id + ".json";
        auto fd = open_below(home, rel, O_RDONLY | O_NONBLOCK);
        if (!fd) return std::unexpected(fd.error());
        auto text = read_record_bytes(fd->get());
        if (!text) return std::unexpected(file_error());
        record = decode_record(*text);
        if (!record) return std::unexpected(file_error());
        record->path = home.path / rel;
        if (!valid_record(*record, record->path, scope, r) || record_identity(*record) != id) return std::unexpected(file_error());
    }
    if (r.record_id && *r.record_id != record->artifact_id) return std::unexpected(file_error());

    // One descriptor serves the checks of the open, the version before and after the read, and
    // the read itself; one more lookup of the path at the end, which refuses any link as the
    // first did, must find the very same unchanged file: a file changed, replaced or moved
    // behind a link while it was read fails the chunk.
    std::uint64_t size = (*record->file)["size"].get<std::uint64_t>();
    auto opened = open_below(home, record->relative_path, O_RDONLY | O_NONBLOCK);
    if (!opened) return std::unexpected(opened.error());
    auto before = stamp_of(opened->get());
    if (!before || !S_ISREG(before->mode) || before->size != size) return std::unexpected(file_error());
    // Regular files ignore O_NONBLOCK; it only kept a FIFO from stalling the open.
    char head[5];
    if (!pread_all(opened->get(), head, 5, 0) || std::string_view(head, 5) != "%PDF-") return std::unexpected(file_error());
    if (size < offset) return std::unexpected(file_error());
    std::string v = version_of(*before);
    if ((offset > 0 && !r.file_version) || (r.file_version && *r.file_version != v)) return std::unexpected(file_error());
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, kChunk));
    char* buf = chunk_buffer();
    if (!pread_all(opened->get(), buf, n, offset)) return std::unexpected(file_error());
    {
        // The stamp holds the device and inode: a fresh lookup that finds the same stamp found
        // the open file itself, unchanged since before the read (its change time only moves
        // forward), so this one statx is both the open file's version after the read and the
        // version of the file the path names now.
        auto again = open_below(home, record->relative_path, O_PATH);
        if (!again) return std::unexpected(again.error());
        if (auto after = stamp_of(again->get()); !after || *after != *before) return std::unexpected(file_error());
    }
    json out = json::object();
    out["dataBase64"] = common::base64::encode(reinterpret_cast<const std::uint8_t*>(buf), n);
    out["nextOffset"] = offset + n;
    out["eof"] = offset + n == size;
    out["fileVersion"] = std::move(v);
    out["recordId"] = std::move(record->artifact_id);
    return out;
}

std::optional<json> workspace_entry(const ExportRecord& r, const std::string& workflow_id) {
    if (!r.workspace_upload || !key_is(*r.workspace_upload, "state", "confirmed") ||
        !key_is(*r.workspace_upload, "workflowId", workflow_id))
        return std::nullopt;
    const json& u = *r.workspace_upload;
    if (!u.contains("response") || !u["response"].is_object()) return std::nullopt;
    const json& resp = u["response"];
    if (!key_is(resp, "taskId", r.task_id) || !key_is(resp, "source_id", r.task_id) || !r.file_id) return std::nullopt;
    if (!resp.contains("path") || !resp["path"].is_string() || !workspace_upload::relative_workspace_path(resp["path"].get_ref<const std::string&>()))
        return std::nullopt;
    if (!r.file) return std::nullopt;
    std::string path = resp["path"];
    auto id = record_identity(r);
    json entry = id.to_json();
    entry["path"] = path;
    entry["name"] = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    entry["size"] = (*r.file)["size"];
    entry["sourceId"] = r.task_id;
    if (resp.contains("bucket") && resp["bucket"].is_string() && valid_file_reference(resp["bucket"].get<std::string>()))
        entry["bucketName"] = resp["bucket"];
    return entry;
}

}  // namespace

std::string receipt_key(const Identity& id, std::string_view collection, std::string_view attachment) {
    return fmt::format("[{{\"taskId\":{},\"runId\":{},\"callId\":{},\"fileId\":{}}},{},{}]", key_string(id.task_id), key_string(id.run_id),
                       key_string(id.call_id), key_string(id.file_id), key_string(collection), key_string(attachment));
}

std::string receipt_name(const Identity& id, std::string_view collection, std::string_view attachment) {
    return sha256_hex(receipt_key(id, collection, attachment)) + ".json";
}

std::expected<json, SkillError> receipts(const fs::path& home, const FilesRequest& r) {
    fs::path rel = fs::path("output-index") / scope_key(r.api_origin, r.account_id) / "saves";
    std::error_code ec;
    bool there = fs::exists(home / rel, ec);
    if (ec) return std::unexpected(file_error());
    json out = json::array();
    if (!there) return out;
    auto dir = safe_path(home, rel);
    if (!dir) return std::unexpected(dir.error());
    fs::directory_iterator it(*dir, ec), end;
    if (ec) return std::unexpected(file_error());
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(file_error());
        if (it->path().extension() != ".json") continue;
        auto rc = read_receipt(it->path());
        if (!rc) return std::unexpected(rc.error());
        if (rc->account_id == r.account_id && rc->api_origin == r.api_origin && rc->id.task_id == r.task_id)
            out.push_back(json::parse(rc->saved().dump()));
    }
    if (ec) return std::unexpected(file_error());
    return out;
}

std::expected<json, SkillError> execute(const fs::path& home_in, const FilesRequest& r) {
    // A chunked read repeats its origin and task call after call: the pair last accepted on
    // this thread is not parsed again.
    thread_local std::string accepted_origin, accepted_task;
    if (accepted_task.empty() || accepted_origin != r.api_origin || accepted_task != r.task_id) {
        if (auto s = socket_url(r.api_origin, r.task_id); !s) return std::unexpected(s.error());
        accepted_origin = r.api_origin;
        accepted_task = r.task_id;
    }
    if (!valid_id(r.account_id)) return std::unexpected(invalid("Invalid PDF account context."));
    // The existence test; its stat also tells a read whether the home it holds open is still
    // the one this path leads to.
    struct stat seen {};
    bool there = ::stat(home_in.c_str(), &seen) == 0;
    if (!there && errno != ENOENT && errno != ENOTDIR) return std::unexpected(file_error());
    std::error_code ec;
    if (r.action == "workspace_uploads") {
        if (!r.workflow_id || !valid_id(*r.workflow_id)) return std::unexpected(invalid("Invalid browser workspace context."));
        if (!there) return json::array();
        auto home = canonical_home(home_in, ec);
        if (ec) return std::unexpected(file_error());
        auto recs = registered(home, r);
        if (!recs) return std::unexpected(recs.error());
        json out = json::array();
        for (const auto& x : *recs)
            if (auto e = workspace_entry(x, *r.workflow_id)) out.push_back(std::move(*e));
        return out;
    }
    if (!there) {
        if (r.action == "list") return json{{"files", json::array()}, {"saves", json::array()}};
        return std::unexpected(file_error());
    }
    if (r.action == "read") {
        auto home = open_home(home_in, seen);
        if (!home) return std::unexpected(file_error());
        std::lock_guard lock(file_access());
        auto id = identity(r);
        if (!id) return std::unexpected(id.error());
        return read_action(home_in, *home, r, *id);
    }
    auto home = canonical_home(home_in, ec);
    if (ec) return std::unexpected(file_error());
    std::lock_guard lock(file_access());
    if (r.action == "list") {
        auto recs = registered(home, r);
        if (!recs) return std::unexpected(recs.error());
        json files = json::array();
        for (const auto& x : *recs) {
            auto opened = open_pdf(home, x);
            if (!opened) continue;
            ::close(*opened);
            if (!x.file) continue;
            json entry = *x.file;
            entry["mediaType"] = "application/pdf";
            json id = record_identity(x).to_json();
            for (auto& [k, v] : id.items()) entry[k] = v;
            files.push_back(std::move(entry));
        }
        auto saves = receipts(home, r);
        if (!saves) return std::unexpected(saves.error());
        return json{{"files", std::move(files)}, {"saves", std::move(*saves)}};
    }
    auto id = identity(r);
    if (!id) return std::unexpected(id.error());
    return receipt_action(home, r, *id);
}

}  // namespace desktop::automation::agent::files
