// The session-recovery checkpoint "quillary-sessions.json" in tolva's home of the application.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "common/random/random.hpp"
#include "desktop/automation/sessions.hpp"

namespace desktop::automation {

struct SavedOwner {
    std::string task_id;
    std::string run_id;
};
struct SavedSession {
    std::string request_id;
    std::string browser_id;
    std::string name;
    std::optional<std::string> id;
    bool active = false;
    bool resume_pending = false;
    std::optional<std::string> output_directory;
    std::optional<SavedOwner> agent_owner;
};
struct SavedRecovery {
    std::string account_id;
    std::string api_origin;
    std::string profile_id;
    std::vector<SavedSession> sessions;
    std::optional<std::string> selected_request;
};

}  // namespace desktop::automation

namespace common::json {
using namespace desktop::automation;
template <>
struct Record<SavedOwner> {
    static constexpr std::string_view name = "SessionOwner";
    static constexpr bool deny_unknown = true;
    static constexpr auto fields = std::tuple{required("task_id", &SavedOwner::task_id), required("run_id", &SavedOwner::run_id)};
};
template <>
struct Record<SavedSession> {
    static constexpr std::string_view name = "Session";
    static constexpr bool deny_unknown = true;
    static constexpr auto fields = std::tuple{
        required("request_id", &SavedSession::request_id), required("browser_id", &SavedSession::browser_id),
        required("name", &SavedSession::name), optional("id", &SavedSession::id), required("active", &SavedSession::active),
        defaulted("resume_pending", &SavedSession::resume_pending),
        optional("output_directory", &SavedSession::output_directory), optional("agent_owner", &SavedSession::agent_owner)};
};
template <>
struct Record<SavedRecovery> {
    static constexpr std::string_view name = "Recovery";
    static constexpr bool deny_unknown = true;
    static constexpr auto fields = std::tuple{
        required("account_id", &SavedRecovery::account_id), required("api_origin", &SavedRecovery::api_origin),
        required("profile_id", &SavedRecovery::profile_id), defaulted("sessions", &SavedRecovery::sessions),
        optional("selected_request", &SavedRecovery::selected_request)};
};
}  // namespace common::json

namespace desktop::automation {

namespace {

constexpr std::size_t kMaxBytes = 262144;
constexpr std::size_t kMaxSessions = 128;

bool has_control(std::string_view s) { return has_control_char(s); }

// The checkpoint files this process wrote and synced (file and folder) and that it has not
// deleted since, by path: the file's identity then. A save whose bytes equal such a file's
// bytes has nothing to make durable, so most remote calls, which change no session, cost no
// disk flush. Any other writer, a removal or a replacement changes what is compared.
struct SyncedFile {
    dev_t dev;
    ino_t ino;
};
std::mutex g_synced_mutex;
std::map<std::string, SyncedFile> g_synced;

void forget_synced(const std::string& path) {
    std::lock_guard lock(g_synced_mutex);
    g_synced.erase(path);
}

void remember_synced(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return forget_synced(path);
    std::lock_guard lock(g_synced_mutex);
    g_synced[path] = SyncedFile{st.st_dev, st.st_ino};
}

bool already_synced(const std::string& path, std::string_view bytes) {
    SyncedFile known;
    {
        std::lock_guard lock(g_synced_mutex);
        auto it = g_synced.find(path);
        if (it == g_synced.end()) return false;
        known = it->second;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == known.dev && st.st_ino == known.ino &&
                static_cast<std::size_t>(st.st_size) == bytes.size();
    std::string text;
    if (same) {
        text.resize(bytes.size() + 1);  // one more, to see a file that grew meanwhile
        std::size_t off = 0;
        for (;;) {
            ssize_t n = ::read(fd, text.data() + off, text.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                same = n == 0;
                break;
            }
            off += static_cast<std::size_t>(n);
            if (off == text.size()) break;
        }
        same = same && off == bytes.size() && std::string_view(text.data(), off) == bytes;
    }
    ::close(fd);
    return same;
}

bool identifier(std::string_view s) { return !s.empty() && s.size() <= 256 && s.front() != '-' && !has_control(s); }

bool valid_name(std::string_view s) {
    return s.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos && s.size() <= 256 && !has_control(s);
}

bool valid_task_id(std::string_view s) {
    if (s.empty() || s.size() > 128) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

Session from_saved(SavedSession s) {
    Session out{std::move(s.request_id), std::move(s.browser_id), std::move(s.name), std::move(s.id), s.active,
                s.resume_pending, std::move(s.output_directory), std::nullopt};
    if (s.agent_owner) out.agent_owner = SessionOwner{std::move(s.agent_owner->task_id), std::move(s.agent_owner->run_id)};
    return out;
}

}  // namespace

SkillError checkpoint_error(std::string_view text) {
    return SkillError::make("recovery_failed", fmt::format("Cannot restore Quillary browser sessions: {}", text));
}

std::string recovery_text(const Recovery& r) {
    nlohmann::ordered_json j;
    j["account_id"] = r.account_id;
    j["api_origin"] = r.api_origin;
    j["profile_id"] = r.profile_id;
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : r.sessions) list.push_back(session_json(s));
    j["sessions"] = std::move(list);
    j["selected_request"] = r.selected_request ? nlohmann::ordered_json(*r.selected_request) : nlohmann::ordered_json(nullptr);
    return j.dump();
}

std::expected<Recovery, std::string> parse_recovery(std::string_view text) {
    auto saved = common::json::from_text<SavedRecovery>(text);
    if (!saved) return std::unexpected(saved.error().to_string());
    Recovery r{std::move(saved->account_id), std::move(saved->api_origin), std::move(saved->profile_id), {},
               std::move(saved->selected_request)};
    for (auto& s : saved->sessions) r.sessions.push_back(from_saved(std::move(s)));
    return r;
}

std::expected<void, SkillError> save_recovery(const Runtime& rt, const Paths& paths) {
    if (!rt.recovery) return {};
    Recovery copy = *rt.recovery;
    copy.sessions.clear();
    for (const auto& s : rt.sessions)
        if (s.id) copy.sessions.push_back(s);
    copy.selected_request = rt.selected;
    if (copy.sessions.size() > kMaxSessions) return std::unexpected(checkpoint_error("more than 128 sessions cannot be saved"));
    std::string bytes = recovery_text(copy);
    if (bytes.size() > kMaxBytes) return std::unexpected(checkpoint_error("session metadata is too large"));
    std::error_code ec;
    std::filesystem::create_directories(paths.home, ec);
    if (ec) return std::unexpected(checkpoint_error(ec.message()));
    auto target = paths.home / kCheckpointFile;
    if (already_synced(target.string(), bytes)) return {};
    forget_synced(target.string());
    auto tmp = paths.home / fmt::format(".{}.{}.tmp", kCheckpointFile, common::random::random_hex(12));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(checkpoint_error(fmt::format("{}: {}", tmp.string(), std::strerror(errno))));
    auto fail_tmp = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(checkpoint_error(fmt::format("{}: {}", tmp.string(), std::strerror(err))));
    };
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail_tmp(n < 0 ? errno : EIO);
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail_tmp(errno);
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(checkpoint_error(fmt::format("failed to persist temporary file: {}", std::strerror(err))));
    }
    int dfd = ::open(paths.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        // Only a rename known to be on disk lets a later save of the same bytes be skipped.
        if (::fsync(dfd) == 0) remember_synced(target.string());
        ::close(dfd);
    }
    return {};
}

std::expected<bool, SkillError> load_recovery(Runtime& rt, const Paths& paths, const std::string& account,
                                              const std::string& origin) {
    if (rt.recovery) return rt.recovery->account_id == account && rt.recovery->api_origin == origin;
    if (!rt.sessions.empty() || rt.daemon) return false;
    auto file = paths.home / kCheckpointFile;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(checkpoint_error(std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxBytes)
        return std::unexpected(checkpoint_error("invalid checkpoint file"));
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(checkpoint_error(std::strerror(errno)));
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(checkpoint_error(std::strerror(err)));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxBytes) {
            ::close(fd);
            return std::unexpected(checkpoint_error("invalid checkpoint file"));
        }
    }
    ::close(fd);
    auto parsed = parse_recovery(text);
    if (!parsed) return std::unexpected(checkpoint_error(parsed.error()));
    Recovery r = std::move(*parsed);
    if (r.account_id != account || r.api_origin != origin) return false;
    auto invalid = [] { return std::unexpected(checkpoint_error("invalid session metadata")); };
    if (!identifier(r.profile_id) || r.sessions.size() > kMaxSessions) return invalid();
    std::vector<std::string> seen;
    for (const auto& s : r.sessions) {
        if (!identifier(s.request_id) || !identifier(s.browser_id) || !valid_name(s.name)) return invalid();
        if (s.agent_owner && (!valid_task_id(s.agent_owner->task_id) || !agent::valid_file_reference(s.agent_owner->run_id)))
            return invalid();
        if (s.output_directory && !valid_output_directory(*s.output_directory)) return invalid();
        if (!s.id || !identifier(*s.id) || std::find(seen.begin(), seen.end(), *s.id) != seen.end()) return invalid();
        seen.push_back(*s.id);
    }
    if (auto d = disabled::suppress_recovery(paths.home, account, origin, r.profile_id, r.sessions); !d)
        return std::unexpected(d.error());
    rt.sessions = r.sessions;
    rt.selected.reset();
    if (r.selected_request)
        for (const auto& s : rt.sessions)
            if (s.request_id == *r.selected_request) rt.selected = r.selected_request;
    rt.recovery = std::move(r);
    return true;
}

std::expected<void, SkillError> clear_recovery(Runtime& rt, const Paths& paths) {
    rt.recovery.reset();
    rt.recovery_error.reset();
    std::error_code ec;
    forget_synced((paths.home / kCheckpointFile).string());
    std::filesystem::remove(paths.home / kCheckpointFile, ec);
    if (ec) return std::unexpected(checkpoint_error(ec.message()));
    return {};
}

}  // namespace desktop::automation
