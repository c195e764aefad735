/*
 * Keeps one JSON record on disk for each run whose browser control the user disabled, so that the
 * stop outlives the process and its cleanup can be taken up again. A live Runner is written out by
 * remember, while restore reads a record back and builds an already stopped Runner from it;
 * suppress_recovery applies the records to saved sessions. Both directions go through the same
 * file naming, size limit and strict checks, and a record that cannot be verified is an error, not
 * an absent one. The AgentState methods combine these records with the runners in memory, taking
 * runners_mutex_ before pending_mutex_ where they need both.
 */
#include "desktop/automation/disabled.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/automation/agent.hpp"
#include "desktop/automation/outputs.hpp"
#include "desktop/automation/runner.hpp"
#include "desktop/automation/sessions.hpp"
#include "desktop/automation/state.hpp"

namespace desktop::automation::disabled {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Failures to read, check or store a record share this one error, so the caller learns that the
// state is unknown but not which check failed.
SkillError state_error() {
    return SkillError::make("BROWSER_STOP_STATE_UNAVAILABLE", "The saved browser stop state could not be verified.");
}

namespace {

constexpr std::string_view kFolder = "disabled-runs";

// Accepts 1 to 256 bytes, not characters: 128 two-byte characters just fit. A leading '-' or a
// control character is refused.
bool bounded_text(std::string_view s) { return !s.empty() && s.size() <= 256 && s.front() != '-' && !has_control_char(s); }

// Missing and null both mean unset and leave ok alone. Any other type clears ok, which is never
// set back to true here, so one flag can gather the result of several calls.
std::optional<std::string> opt_text(const json& o, const char* key, bool& ok) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Checks shape only; lengths and id formats are left to within_limits. Unknown keys are refused
// rather than ignored, so a new field has to be added to the key lists here as well as to to_text,
// or records that contain it will no longer load.
std::optional<DisabledRun> decode(const json& v) {
    if (!v.is_object()) return std::nullopt;
    for (const auto& [k, x] : v.items())
        if (k != "account_id" && k != "api_origin" && k != "task_id" && k != "run_id" && k != "cleanup") return std::nullopt;
    DisabledRun r;
    for (auto [k, into] : std::vector<std::pair<const char*, std::string*>>{
             {"account_id", &r.account_id}, {"api_origin", &r.api_origin}, {"task_id", &r.task_id}, {"run_id", &r.run_id}}) {
        if (!v.contains(k) || !v[k].is_string()) return std::nullopt;
        *into = v[k].get<std::string>();
    }
    // A missing or null cleanup is accepted and stays unset, which differs from a cleanup object
    // with nothing in it.
    if (v.contains("cleanup") && !v["cleanup"].is_null()) {
        const json& c = v["cleanup"];
        if (!c.is_object()) return std::nullopt;
        for (const auto& [k, x] : c.items())
            if (k != "activation_id" && k != "profile_id" && k != "sessions" && k != "pending_requests") return std::nullopt;
        Cleanup cl;
        bool ok = true;
        cl.activation_id = opt_text(c, "activation_id", ok);
        cl.profile_id = opt_text(c, "profile_id", ok);
        // Both containers are required even when empty, while the two ids above may be absent.
        if (!ok || !c.contains("sessions") || !c["sessions"].is_object() || !c.contains("pending_requests") ||
            !c["pending_requests"].is_array())
            return std::nullopt;
        for (const auto& [k, x] : c["sessions"].items()) {
            if (!x.is_string()) return std::nullopt;
            cl.sessions[k] = x.get<std::string>();
        }
        for (const auto& x : c["pending_requests"]) {
            if (!x.is_string()) return std::nullopt;
            cl.pending_requests.insert(x.get<std::string>());
        }
        // A repeated request id would have been a second array entry.
        if (cl.pending_requests.size() != c["pending_requests"].size()) return std::nullopt;
        r.cleanup = std::move(cl);
    }
    return r;
}

// Applied to each record read from disk, after decode. Exactly 128 sessions or pending requests
// pass and 129 fail, and every key, value and request id must also satisfy bounded_text.
bool within_limits(const DisabledRun& r) {
    if (!agent::valid_id(r.account_id) || !agent::valid_id(r.task_id) || !agent::valid_file_reference(r.run_id)) return false;
    if (!r.cleanup) return true;
    const auto& c = *r.cleanup;
    if (c.activation_id && !agent::valid_file_reference(*c.activation_id)) return false;
    if (c.profile_id && !bounded_text(*c.profile_id)) return false;
    if (c.sessions.size() > 128 || c.pending_requests.size() > 128) return false;
    for (const auto& [k, v] : c.sessions)
        if (!bounded_text(k) || !bounded_text(v)) return false;
    for (const auto& p : c.pending_requests)
        if (!bounded_text(p)) return false;
    return true;
}

}  // namespace

// Writes the cleanup object even when cleanup is unset, so such a record reads back with an empty
// Cleanup instead of none. The ordered json type keeps the keys in the order written here. Throws
// a json exception if a string is not valid UTF-8, which remember catches.
std::string DisabledRun::to_text() const {
    ordered o = ordered::object();
    o["account_id"] = account_id;
    o["api_origin"] = api_origin;
    o["task_id"] = task_id;
    o["run_id"] = run_id;
    ordered c = ordered::object();
    Cleanup empty;
    const Cleanup& cl = cleanup ? *cleanup : empty;
    c["activation_id"] = cl.activation_id ? ordered(*cl.activation_id) : ordered(nullptr);
    c["profile_id"] = cl.profile_id ? ordered(*cl.profile_id) : ordered(nullptr);
    c["sessions"] = ordered::object();
    for (const auto& [k, v] : cl.sessions) c["sessions"][k] = v;
    c["pending_requests"] = ordered::array();
    for (const auto& p : cl.pending_requests) c["pending_requests"].push_back(p);
    o["cleanup"] = std::move(c);
    return o.dump();
}

std::string hash(const std::vector<std::string_view>& parts) {
    // Each part is prefixed with its length, so no two lists of parts hash the same bytes.
    std::string bytes;
    for (auto p : parts) {
        std::uint64_t n = p.size();
        // Writes the length as eight bytes, lowest first: 300 becomes 2C 01 and six zero bytes.
        // Without it, the lists "ab","c" and "a","bc" would both hash "abc". Changing this layout
        // changes every file name, so existing records would no longer be found.
        for (int i = 0; i < 8; ++i) bytes += static_cast<char>(n >> (8 * i));
        bytes += p;
    }
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return agent::outputs::hex(d, 32);
}

// The first hash is the same for all runs of one account at one origin, which lets
// suppress_recovery pick out their files by prefix; the second hash tells the runs apart.
fs::path path(const fs::path& home, std::string_view account, std::string_view origin, std::string_view task, std::string_view run) {
    return home / kFolder / (hash({account, origin}) + "-" + hash({account, origin, task, run}) + ".json");
}

// Three outcomes: an empty optional when the file does not exist, a checked record, or an error
// for everything else. Callers rely on the first being distinct from the last.
std::expected<std::optional<DisabledRun>, SkillError> read_path(const fs::path& file) {
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link fails the regular-file test below instead
    // of being followed.
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<DisabledRun>();
        return std::unexpected(state_error());
    }
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kRecordLimit)) return std::unexpected(state_error());
    // The name may have changed hands since lstat: O_NOFOLLOW refuses a link put there meanwhile,
    // and O_NONBLOCK keeps the open from hanging on a FIFO.
    agent::outputs::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(state_error());
    auto text = agent::outputs::read_bounded(fd.get(), kRecordLimit);
    // The size is tested again on the bytes read, as the file can grow after lstat.
    if (!text || text->size() > kRecordLimit) return std::unexpected(state_error());
    auto value = agent::outputs::parse_strict(*text);
    if (!value) return std::unexpected(state_error());
    auto r = decode(*value);
    if (!r || !within_limits(*r)) return std::unexpected(state_error());
    return std::optional<DisabledRun>(std::move(*r));
}

std::expected<std::optional<DisabledRun>, SkillError> read(const fs::path& home, std::string_view account, std::string_view origin,
                                                           std::string_view task, std::string_view run) {
    auto r = read_path(path(home, account, origin, task, run));
    if (!r) return r;
    if (!*r) {
        // A record may also be stored under the run hash alone, without the account prefix; this
        // name is tried only when the prefixed one does not exist.
        r = read_path(home / kFolder / (hash({account, origin, task, run}) + ".json"));
        if (!r || !*r) return r;
    }
    const auto& d = **r;
    // The name holds only hashes, so the ids inside are compared with those asked for. A file
    // copied or renamed from another run is an error, not a match.
    if (d.account_id != account || d.api_origin != origin || d.task_id != task || d.run_id != run)
        return std::unexpected(state_error());
    return r;
}

// Saves what is needed to finish the cleanup later. Success means either that the record is stored
// or that there was nothing to store; a runner without a run id has no key to be filed under.
std::expected<void, SkillError> remember(const fs::path& home, agent::Runner& runner) {
    auto snap = runner.snapshot();
    if (!snap.run_id) return {};
    DisabledRun rec{runner.account_id, runner.api_origin, snap.task_id, *snap.run_id, Cleanup{}};
    {
        // All three mutexes are held together so that profile, claims and pending requests come
        // from the same moment. They are released before the disk work starts.
        std::lock_guard profile(runner.profile_mutex);
        std::lock_guard claims(runner.claims_mutex);
        std::lock_guard requests(runner.requests_mutex);
        rec.cleanup->activation_id = snap.activation_id;
        rec.cleanup->profile_id = runner.profile;
        rec.cleanup->sessions = std::map<std::string, std::string>(runner.session_claims.begin(), runner.session_claims.end());
        rec.cleanup->pending_requests = std::set<std::string>(runner.pending_requests.begin(), runner.pending_requests.end());
    }
    // An existing record that cannot be verified stops the save instead of being overwritten. One
    // with the same cleanup is left untouched, so repeated calls cost no write.
    auto existing = read(home, rec.account_id, rec.api_origin, rec.task_id, rec.run_id);
    if (!existing) return std::unexpected(existing.error());
    if (*existing && (*existing)->cleanup == rec.cleanup) return {};
    // Private like every other folder of the automation home.
    fs::path dir = home / kFolder;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(state_error());
    struct stat st {};
    // create_directories is content with a link to a directory; lstat is not, so the folder must
    // be a real directory before its mode is set and records go into it.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(state_error());
    ::chmod(dir.c_str(), 0700);
    std::string text;
    try {
        // dump throws on text that is not valid UTF-8, and that becomes an ordinary error here.
        text = rec.to_text();
    } catch (const json::exception&) {
        return std::unexpected(state_error());
    }
    // The same limit as in read_path, so no record is written that would be too large to read
    // back.
    if (text.size() > kRecordLimit) return std::unexpected(state_error());
    // All the texts are state_error's own, so a failed replacement reads the same as the other
    // failures.
    agent::outputs::ReplaceTexts texts{"BROWSER_STOP_STATE_UNAVAILABLE", state_error().message, state_error().message,
                                       state_error().message, false};
    if (auto w = agent::outputs::replace_file(path(home, rec.account_id, rec.api_origin, rec.task_id, rec.run_id), text, false, texts);
        !w)
        return w;
    // A folder that cannot be synced counts as a failed save, so the caller does not treat the
    // record as stored.
    if (!agent::outputs::sync_dir(dir, "sync")) return std::unexpected(state_error());
    return {};
}

// A null pointer as a success value means that no record exists for this run; callers must test
// for it as well as for the error.
std::expected<std::shared_ptr<agent::Runner>, SkillError> restore(const fs::path& home, std::string_view account,
                                                                   std::string_view origin, std::string_view task,
                                                                   std::string_view run,
                                                                   const std::optional<std::string>& activation_id) {
    auto rec = read(home, account, origin, task, run);
    if (!rec) return std::unexpected(rec.error());
    if (!*rec) return std::shared_ptr<agent::Runner>();
    const auto& d = **rec;
    // When an activation is named, the record must have a cleanup with that same id; a record
    // without one is refused too. With no activation given, this test is skipped.
    if (activation_id && !(d.cleanup && d.cleanup->activation_id == activation_id))
        return std::unexpected(SkillError::make("INVALID_BROWSER_COMMAND", "Browser stop belongs to another activation."));
    auto runner = std::make_shared<agent::Runner>(std::string(task), std::string(account), std::string(origin));
    {
        // status_mutex is held around the three inner locks, which are taken one at a time. All
        // are released before the calls below, so those run with none of them held.
        std::lock_guard status(runner->status_mutex);
        runner->status.run_id = d.run_id;
        if (d.cleanup) {
            runner->status.activation_id = d.cleanup->activation_id;
            {
                std::lock_guard l(runner->profile_mutex);
                runner->profile = d.cleanup->profile_id;
            }
            {
                std::lock_guard l(runner->claims_mutex);
                runner->session_claims = std::unordered_map<std::string, std::string>(d.cleanup->sessions.begin(), d.cleanup->sessions.end());
            }
            {
                std::lock_guard l(runner->requests_mutex);
                runner->pending_requests = std::unordered_set<std::string>(d.cleanup->pending_requests.begin(), d.cleanup->pending_requests.end());
            }
        }
    }
    // This is the stop reason that remember_disabled looks for, so a restored runner can be saved
    // again by the same path.
    runner->request_stop_as("user_disabled");
    runner->ended.store(true);
    // Asked only after the saved claims and requests are back in place. If something is still
    // open, the runner ends with an error that invites another Stop; otherwise its cleanup
    // finishes without one.
    if (runner->needs_cleanup())
        runner->finish_cleanup(SkillError::make("BROWSER_STOP_UNCONFIRMED", "Browser session cleanup is not confirmed; retry Stop."));
    else
        runner->finish_cleanup(std::nullopt);
    return runner;
}

std::expected<std::optional<agent::AgentStatus>, SkillError> status(const fs::path& home, std::string_view account,
                                                                     std::string_view origin, std::string_view task,
                                                                     std::string_view run) {
    // Passes no activation, so a record matches whichever activation made it. The runner is built
    // only for its snapshot and dropped on return.
    auto r = restore(home, account, origin, task, run, std::nullopt);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<agent::AgentStatus>();
    return std::optional<agent::AgentStatus>((*r)->snapshot());
}

// Switches off the saved sessions that belong to disabled runs of this account, origin and
// profile. Sessions are changed in place and stay in the list; those that match no record are left
// as they are.
std::expected<void, SkillError> suppress_recovery(const fs::path& home, std::string_view account, std::string_view origin,
                                                  std::string_view profile, std::vector<Session>& sessions) {
    fs::path dir = home / kFolder;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) {
        // No folder means that no run was ever recorded here, which is a success with nothing to
        // do.
        if (ec == std::errc::no_such_file_or_directory) return {};
        return std::unexpected(state_error());
    }
    std::string prefix = hash({account, origin}) + "-";
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(state_error());
        std::string name = utf8_lossy(it->path().filename().string());
        // Files of other accounts or origins are skipped unread, so a damaged one among them
        // cannot fail this call, whereas a bad file with this prefix does.
        if (!name.starts_with(prefix)) continue;
        auto rec = read_path(it->path());
        if (!rec) return std::unexpected(rec.error());
        if (!*rec) continue;
        const auto& d = **rec;
        // The path is worked out again from the ids in the file and must equal the path it was
        // found at, which catches a record that was renamed or whose ids were altered.
        if (d.account_id != account || d.api_origin != origin || path(home, d.account_id, d.api_origin, d.task_id, d.run_id) != it->path())
            return std::unexpected(state_error());
        // A record without a profile id applies to any profile; one that names a different profile
        // is passed over.
        if (!d.cleanup || (d.cleanup->profile_id && *d.cleanup->profile_id != profile)) continue;
        const auto& c = *d.cleanup;
        for (auto& s : sessions) {
            bool match = false;
            if (s.id) {
                auto claim = c.sessions.find(*s.id);
                // A claim counts only with the request that made it: for the claim s1 to r1,
                // session s1 with request r1 matches, but s1 with r2 does not. A session can still
                // match through its pending request or through its owner's task and run.
                match = claim != c.sessions.end() && claim->second == s.request_id;
            }
            match = match || c.pending_requests.contains(s.request_id) ||
                    (s.agent_owner && s.agent_owner->task_id == d.task_id && s.agent_owner->run_id == d.run_id);
            if (match) {
                s.active = false;
                s.resume_pending = false;
            }
        }
    }
    // A failed increment can leave the iterator at the end, so the error has to be looked for
    // after the loop as well as inside it.
    if (ec) return std::unexpected(state_error());
    return {};
}

}  // namespace desktop::automation::disabled

namespace desktop::automation::agent {

// Does nothing, successfully, for other stop reasons and for a runner that neither map holds any
// more. Both mutexes stay locked through the disk write, so the maps cannot change between the
// lookup and the erase.
std::expected<void, SkillError> AgentState::remember_disabled(const std::filesystem::path& home, const std::shared_ptr<Runner>& runner) {
    if (runner->snapshot().stop_reason != "user_disabled") return {};
    std::lock_guard runners_lock(runners_mutex_);
    std::lock_guard pending_lock(pending_mutex_);
    bool known = std::any_of(runners_.begin(), runners_.end(), [&](const auto& e) { return e.second == runner; }) ||
                 std::any_of(pending_.begin(), pending_.end(), [&](const auto& e) { return e.second.runner == runner; });
    if (!known) return {};
    // Cleared before the write and set only by its success. After a failed save it stays false,
    // and check_disabled then refuses the run from a pending entry that still holds this runner.
    runner->stop_record_saved.store(false);
    auto saved = disabled::remember(home, *runner);
    runner->stop_record_saved.store(saved.has_value());
    // Cancelled pending entries for this runner can go once the record is on disk, since the
    // record now carries the refusal; after a failure they are kept.
    if (saved) std::erase_if(pending_, [&](const auto& e) { return e.second.cancelled && e.second.runner == runner; });
    return saved;
}

std::expected<std::optional<AgentStatus>, SkillError> AgentState::disabled_status(const std::filesystem::path& home,
                                                                                 std::string_view account, std::string_view origin,
                                                                                 std::string_view task, std::string_view run) {
    // Takes the same locks in the same order as remember_disabled, so a status request waits for a
    // save in progress instead of reading halfway through it.
    std::lock_guard runners_lock(runners_mutex_);
    std::lock_guard pending_lock(pending_mutex_);
    return disabled::status(home, account, origin, task, run);
}

// Success means that the run may go on. Any record for it refuses, whether or not its cleanup is
// finished, and a record that cannot be verified returns its own error, so doubt also keeps the
// run from starting.
std::expected<void, SkillError> AgentState::check_disabled(const std::filesystem::path& home, std::string_view account,
                                                           std::string_view origin, std::string_view task, std::string_view run) {
    auto refused = [] { return std::unexpected(SkillError::make("BROWSER_NOT_READY", "Browser control was disabled for this run.")); };
    auto rec = disabled::read(home, account, origin, task, run);
    if (!rec) return std::unexpected(rec.error());
    if (*rec) return refused();
    std::lock_guard lock(pending_mutex_);
    for (const auto& [key, entry] : pending_) {
        if (key.first != task || !entry.runner) continue;
        const auto& r = entry.runner;
        // Covers a stop that is not on disk: a pending runner of the same account, origin, task
        // and run whose record is not marked as saved. A runner without a run id never equals run
        // and is passed over.
        if (r->account_id == account && r->api_origin == origin && !r->stop_record_saved.load() && r->snapshot().run_id == run)
            return refused();
    }
    return {};
}

}  // namespace desktop::automation::agent
