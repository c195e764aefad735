/*
 * Examines the local tolva setup and reports it as a list of named checks. run probes the daemon,
 * may start it and wait for a browser, then passes the final probe result to doctor_checks, which
 * turns it into checks in a fixed order; run prints them as JSON or aligned text, and dispatch
 * turns a failed check into exit status 1. The daemon checks read that one probe result, so they
 * describe the same moment. Running it can have effects: besides starting the daemon, it syncs
 * installed agent skills and ensures the home directory.
 */
#include "tolva/cli/commands/doctor.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text/utf8.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/actions.hpp"
#include "tolva/cli/home.hpp"
#include "tolva/cli/root.hpp"
#include "tolva/cli/update/update.hpp"
#include "tolva/daemon/paths.hpp"
#include "tolva/daemon/probe.hpp"
#include "tolva/daemon/tasks.hpp"
#include "tolva/skill_install/harness.hpp"
#include "tolva/skill_install/sync.hpp"

namespace tolva::cli::doctor {

namespace {

namespace si = tolva::skill_install;
using Clock = std::chrono::steady_clock;

// Compared with the daemon's version as a whole string, so "1.8.0" would count as incompatible.
// The browser comparison does not use it; that relies on the skew list the daemon reports.
constexpr std::string_view protocol_version = "1.8";
// Store listings of the browser extension; settings with these values.
constexpr std::string_view chrome_listing = "https://chromewebstore.google.com/detail/ferrule";
constexpr std::string_view edge_listing = "https://microsoftedge.microsoft.com/addons/detail/ferrule";
// Takes the place of the usual start advice when automatic start is switched off or a start
// attempt was refused, since telling the user to run any command would not help there.
constexpr std::string_view restore_hint =
    "Restore the daemon in its owning environment with its original configuration. For a new local daemon, run "
    "`tolva daemon start --foreground` in a task that outlives this command, using the same TOLVA_HOME and OS user "
    "as the clients. Keep that task running; verify `tolva status --json` with TOLVA_AUTO_START=0 in a separate "
    "invocation.";

// A daemon that answered, with its status and the outcome of comparing its recorded pid with the
// process at the other end of the socket.
struct Running {
    protocol::tools::StatusResult status;
    // Empty means the pids matched. A text here only lowers the identity check to a warning; the
    // status is still used for all the other checks.
    std::optional<std::string> identity_problem;
    // Selects the restart advice when daemon and installed versions differ: through its terminal
    // or supervisor, or with `tolva daemon restart`.
    bool host_managed = false;
};
struct NotRunning {};
// A daemon is on record but does not listen; the record supplies the socket path and pid shown in
// the report.
struct Stale {
    daemon::DaemonInfo info;
};
struct Failed {
    std::string chain;
    // Set only after a start attempt whose error is_daemon_start_failure recognises. A probe that
    // fails leaves it false, which selects the advice about permissions and logs.
    bool start_refused = false;
};
using Probe = std::variant<NotRunning, Stale, Failed, Running>;

// Only the exact value "0" switches automatic start off; unset, empty or "false" leaves it on.
bool auto_start_off() {
    const char* v = std::getenv("TOLVA_AUTO_START");
    return v && std::string_view(v) == "0";
}

// Reads a wait in milliseconds. An unset or malformed variable gives nullopt, so the caller can
// try its next source, while a valid number is capped at one minute: "+250" gives 250, "90000"
// gives 60000, and "-1", "5s" or a lone "+" give nullopt.
std::optional<std::chrono::milliseconds> wait_from(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string_view t(v);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.size() > 20) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tested before the multiplication: at or below this bound, n * 10 + 9 still fits in 64
        // bits. A number beyond it is refused, not capped.
        if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return std::chrono::milliseconds(std::min<std::uint64_t>(n, 60000));
}

// The doctor's own variable wins over the general one, and 5 seconds is the default. A malformed
// first value falls through to the second, but 0 is valid and makes run skip the wait.
std::chrono::milliseconds browser_wait() {
    if (auto w = wait_from("TOLVA_DOCTOR_BROWSER_WAIT_MS")) return *w;
    if (auto w = wait_from("TOLVA_BROWSER_WAIT_MS")) return *w;
    return std::chrono::milliseconds(5000);
}

// Flattens an error into "message: cause: cause", keeping the order of the causes.
std::string chain(const daemon::Error& e) {
    std::string out = e.message;
    for (const auto& c : e.causes) out += ": " + c;
    return out;
}

// Translates the daemon library's probe result into the local variant and adds the identity
// comparison. The time limit is two seconds on top of the wait: a wait of 5000 passes 7 s and the
// value 5000, a wait of 0 passes 2 s and no value.
Probe probe_with_identity(std::chrono::milliseconds wait) {
    wait = std::min(wait, std::chrono::milliseconds(60000));
    auto p = daemon::probe::probe_daemon(std::chrono::seconds(2) + wait,
                                         wait.count() ? std::optional<std::uint64_t>(wait.count()) : std::nullopt);
    if (!p) return Failed{chain(p.error())};
    if (std::holds_alternative<daemon::NotRunning>(*p)) return NotRunning{};
    if (auto* s = std::get_if<daemon::Stale>(&*p)) return Stale{s->info};
    auto& r = std::get<daemon::RunningDaemon>(*p);
    Running out{r.status, std::nullopt, r.info.is_host_managed()};
    auto peer = daemon::probe::peer_pid(r.connection.native_handle());
    // Three outcomes are possible: an error, success without a pid, and a pid. The first gets its
    // own text; the second is treated as a mismatch and printed as "None".
    if (!peer) {
        out.identity_problem = "read daemon IPC peer identity: " + chain(peer.error());
    } else if (!(r.info.pid != 0 && *peer && **peer > 0 && **peer == r.info.pid)) {
        out.identity_problem = fmt::format(
            "cannot verify local daemon process {} (IPC peer pid {}); refusing to signal it; manage the daemon from its host",
            r.info.pid, *peer ? fmt::format("Some({})", **peer) : std::string("None"));
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    // The separator is added once there is text in front of it, so an empty list gives an empty
    // string and a single part stands alone.
    for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
    return out;
}

std::string ids(const std::vector<si::HarnessId>& list) {
    std::vector<std::string> out;
    for (auto id : list) out.emplace_back(si::as_str(id));
    return join(out, ", ");
}

// Syncs the installed skills first and then describes what that did. The worst outcome decides the
// status: a failure gives Fail, a paused harness Warn, a synced or matching one Ok. With only
// custom or busy ones the status is N/A, though the detail still names them.
DoctorCheck skill_check() {
    DoctorCheck c{"agent skill matches bundled CLI"};
    auto home = si::harness::home_dir();
    if (!home) return {c.name, CheckStatus::Fail, "cannot resolve $HOME: could not resolve home directory", "ensure $HOME is set"};
    auto report = si::sync::sync_installed_skills(*home);
    std::vector<std::string> parts, hints;
    if (!report.synced.empty()) parts.push_back("synced to bundled CLI: " + ids(report.synced));
    if (!report.up_to_date.empty()) parts.push_back("already matches bundled CLI: " + ids(report.up_to_date));
    if (!report.custom.empty()) parts.push_back("custom skill preserved (automatic updates disabled) in: " + ids(report.custom));
    if (!report.busy.empty()) parts.push_back("busy, sync deferred in: " + ids(report.busy));
    for (std::size_t i = 0; i < report.paused.size(); ++i) {
        std::string id(si::as_str(report.paused[i].first));
        parts.push_back(fmt::format("automatic updates paused for {}: {}; content preserved", id,
                                    si::pause_reason_text(report.paused[i].second)));
        // pause_details is read with the index of paused, so the two lists must have the same
        // length and order.
        for (const auto& line : report.pause_details[i].second) parts.push_back(line);
        hints.push_back(fmt::format(
            "{0}: keep your instructions with `tolva install-skill --harness {0} --source <existing-skill-directory> "
            "--force`, or restore the bundled skill with `tolva install-skill --harness {0} --force` (overwrites "
            "existing instructions)",
            id));
    }
    for (const auto& [id, text] : report.failed) parts.push_back(fmt::format("sync failed for {}: {}", si::as_str(id), text));
    // The version is put in front only when there is something to report. Adding it
    // unconditionally would keep parts from being empty and hide the "no agent skill installed"
    // text below.
    if (!parts.empty()) parts.insert(parts.begin(), fmt::format("bundled tolva v{}", protocol::TOLVA_VERSION));
    c.detail = join(parts, "; ");
    if (!report.failed.empty()) {
        // Goes ahead of the hints already collected for paused harnesses, so the advice on the
        // failure is read first and the others still follow.
        hints.insert(hints.begin(), "check filesystem access for the failing harness, then re-run `tolva doctor`");
        c.status = CheckStatus::Fail;
        c.hint = join(hints, "; ");
    } else if (!report.paused.empty()) {
        c.status = CheckStatus::Warn;
        c.hint = join(hints, "; ");
    } else if (!report.synced.empty() || !report.up_to_date.empty()) {
        c.status = CheckStatus::Ok;
    } else {
        c.status = CheckStatus::Na;
        if (parts.empty()) c.detail = "no agent skill installed";
    }
    return c;
}

// Combines three sources in one check: the daemon's version against the installed one, the last
// recorded update attempt, and executables left by earlier updates. The status is Warn as soon as
// there is a hint and Ok otherwise. It is never Fail, so this check alone does not change the exit
// status.
DoctorCheck update_check(const Probe& probe) {
    std::vector<std::string> parts, hints;
    const auto* running = std::get_if<Running>(&probe);
    // Any difference counts, in either direction. Without a running daemon there is nothing to
    // compare, and the part is left out.
    if (running && running->status.daemon_version != protocol::TOLVA_VERSION) {
        parts.push_back(fmt::format("the daemon runs tolva {}, the installed tolva is {}", running->status.daemon_version,
                                    protocol::TOLVA_VERSION));
        hints.push_back(running->host_managed ? "restart the daemon in its terminal or supervisor to run the installed version"
                                              : "restart the daemon with `tolva daemon restart` to run the installed version");
    }
    auto home = tolva_home();
    // An unresolved home directory and an absent record both end in "no update attempt recorded".
    auto record = home ? update::load_record(*home / "update-state.json") : std::nullopt;
    if (!record) {
        parts.push_back("no update attempt recorded");
    } else {
        const auto& r = *record;
        auto current = common::semver::parse(protocol::TOLVA_VERSION);
        auto target = common::semver::parse(r.target_version);
        // Decides whether retry advice still makes sense. With target 1.4.0 and 1.5.0 installed,
        // an old failure is still described but brings no retry hint. If either version cannot be
        // parsed, the target counts as newer and the advice is kept.
        bool newer = !current || !target || *target > *current;
        const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
        // The values are unsigned, so a record stamped ahead of the local clock would wrap to a
        // huge age; it is shown as "0s ago" instead.
        std::uint64_t age = now > r.updated_at_epoch_secs ? now - r.updated_at_epoch_secs : 0;
        std::string line = fmt::format("{} {} -> {} ({} ago)", r.source == update::UpdateSource::Daemon ? "auto-update" : "`tolva update`",
                                       r.from_version, r.target_version, format_age(age));
        std::string suffix;
        if (r.stage) {
            switch (*r.stage) {
                case update::UpdateStage::Download: suffix = " while downloading"; break;
                case update::UpdateStage::Install: suffix = " while installing"; break;
                case update::UpdateStage::Handover: suffix = " while handing over to the new daemon"; break;
                case update::UpdateStage::Restart: suffix = " while restarting the daemon"; break;
            }
        }
        const std::string retry = "run `tolva update` to try again now, and check `tolva logs` for details";
        switch (r.result) {
            case update::UpdateResult::Succeeded: parts.push_back(line + " succeeded"); break;
            case update::UpdateResult::InProgress:
                // An attempt whose process died leaves its record in progress, so age decides: at
                // 599 seconds it is reported as running, from 600 on as stopped.
                if (age < 600) {
                    parts.push_back(line + " in progress" + suffix);
                } else {
                    parts.push_back(line + " stopped" + suffix + "; the process running it exited");
                    if (newer) hints.push_back(retry);
                }
                break;
            case update::UpdateResult::Failed: {
                // Stays as it is when the record has no recovery, or one in a state other than the
                // two handled below.
                std::string recovery = "nothing was changed";
                if (r.recovery && r.recovery->state == update::Recovery::State::Restored) {
                    if (r.recovery->daemon_serving) {
                        recovery = "the previous version was restored and a daemon kept serving";
                    } else {
                        // Pushed whether or not the target is newer, because having no daemon is a
                        // problem of its own.
                        hints.push_back("start the daemon with `tolva daemon start`");
                        recovery = "the previous version was restored, but no daemon was left serving";
                    }
                } else if (r.recovery && r.recovery->state == update::Recovery::State::RestoreFailed) {
                    hints.push_back(r.recovery->action);
                    recovery = "the previous executable could not be put back";
                }
                std::string part = line + " failed" + suffix + ": " + r.error.value_or("unknown error") + "; " + recovery;
                // Mentioned only while the retry lies ahead; the comparison also keeps the
                // unsigned subtraction from wrapping.
                if (r.retry_after_epoch_secs && *r.retry_after_epoch_secs > now)
                    part += "; the daemon retries in " + format_age(*r.retry_after_epoch_secs - now);
                parts.push_back(part);
                if (newer) hints.push_back(retry);
                break;
            }
            case update::UpdateResult::Skipped:
                // Every other skip reason takes the second branch and is reported as a location
                // tolva cannot write to. A new reason therefore needs its own branch.
                if (r.skip_reason == update::SkipReason::HostManaged) {
                    parts.push_back(fmt::format("tolva {} is available; this daemon belongs to its terminal or supervisor", r.target_version));
                    if (newer) hints.push_back("run `tolva update`, then restart the daemon in its terminal or supervisor");
                } else {
                    parts.push_back(fmt::format("tolva {} is available, but tolva cannot write next to {}{}", r.target_version,
                                                r.executable.string(), r.error ? ": " + *r.error : ""));
                    if (newer)
                        hints.push_back(fmt::format("update {} with the installer or package manager that put it there", r.executable.string()));
                }
                break;
        }
    }
    // Leftovers add to the detail but bring no hint, so they do not turn the check into a warning.
    if (auto exe = update::current_executable()) {
        auto left = daemon::tasks::find_leftovers(*exe);
        if (!left.empty()) {
            std::vector<std::string> paths;
            for (const auto& l : left) paths.push_back(l.path.string());
            parts.push_back("kept from earlier updates until nothing runs them: " + join(paths, ", "));
        }
    }
    DoctorCheck c{"auto-update", CheckStatus::Ok, join(parts, "; ")};
    if (!hints.empty()) {
        c.status = CheckStatus::Warn;
        c.hint = join(hints, "; ");
    }
    return c;
}

// Builds the report from a finished probe. Each path yields the same eight check names in the same
// order, with or without a daemon, so consumers can rely on finding them all.
std::vector<DoctorCheck> doctor_checks(const Probe& probe) {
    std::vector<DoctorCheck> out;
    if (auto home = daemon::paths::ensure_tolva_home())
        out.push_back({"tolva home writable", CheckStatus::Ok, home->string()});
    else
        out.push_back({"tolva home writable", CheckStatus::Fail, chain(home.error()),
                       "set TOLVA_HOME to a writable private directory; when using a host daemon, use the same shared "
                       "directory and allow access to it and its IPC endpoint in the sandbox settings"});
    out.push_back(skill_check());
    const auto* running = std::get_if<Running>(&probe);
    const std::string unavailable = "daemon status unavailable";
    if (running) {
        out.push_back({"daemon running", CheckStatus::Ok,
                       fmt::format("pid {} at ws://127.0.0.1:{} (sock {})", running->status.pid, running->status.ws_port,
                                   running->status.sock_path)});
    } else if (std::holds_alternative<NotRunning>(probe)) {
        // With automatic start on, run has already tried to start a daemon before this is reached;
        // with it off, the longer restore text replaces advice that depends on it.
        out.push_back({"daemon running", CheckStatus::Fail, "daemon.json not found",
                       auto_start_off() ? std::string(restore_hint)
                                        : "run `tolva daemon start` or any `tolva` command (daemon is auto-spawned)"});
    } else if (const auto* s = std::get_if<Stale>(&probe)) {
        out.push_back({"daemon running", CheckStatus::Fail,
                       fmt::format("no daemon listening at {} (recorded pid {})", s->info.sock_path, s->info.pid),
                       auto_start_off() ? std::string(restore_hint) : "run `tolva daemon start`; check `tolva logs` if startup fails"});
    } else {
        // The other three alternatives are ruled out above, so this get cannot throw. A new
        // alternative in Probe needs its own branch before it.
        const auto& f = std::get<Failed>(probe);
        out.push_back({"daemon running", CheckStatus::Fail, f.chain,
                       f.start_refused ? std::string(restore_hint)
                                       : "check daemon IPC permissions and `tolva logs`; keep existing runtime files"});
    }
    // N/A and not Fail, because the check before it already reports the unreachable daemon. An
    // unverified identity is only a warning, since commands can still use the connection.
    if (!running) out.push_back({"daemon local process identity", CheckStatus::Na, "daemon IPC is unavailable"});
    else if (!running->identity_problem)
        out.push_back({"daemon local process identity", CheckStatus::Ok, "IPC peer PID matches daemon identity"});
    else
        out.push_back({"daemon local process identity", CheckStatus::Warn,
                       "IPC is available, but local process identity is unverified: " + *running->identity_problem,
                       "the daemon may be in another PID namespace, or IPC peer identity may be unavailable; browser "
                       "commands can use IPC; run daemon management commands in the owning host environment"});
    if (!running) out.push_back({"protocol compatible", CheckStatus::Fail, unavailable, "start the daemon first"});
    else if (running->status.protocol_version == protocol_version)
        out.push_back({"protocol compatible", CheckStatus::Ok,
                       fmt::format("daemon protocol {} (app {})", running->status.protocol_version, running->status.daemon_version)});
    else
        out.push_back({"protocol compatible", CheckStatus::Fail,
                       fmt::format("daemon protocol {} (expected {}), app {}", running->status.protocol_version, protocol_version,
                                   running->status.daemon_version),
                       "upgrade or restart tolva so CLI and daemon speak the same protocol version"});
    out.push_back(update_check(probe));
    const std::string start_first = "start the daemon and load the extension first";
    // The early return is required: everything after it dereferences running. Both browser checks
    // are added first so the list stays complete.
    if (!running) {
        out.push_back({"extension connected", CheckStatus::Fail, unavailable, start_first});
        out.push_back({"browser protocol compatible", CheckStatus::Fail, unavailable, start_first});
        return out;
    }
    const auto& browsers = running->status.browsers;
    std::size_t unresponsive = 0;
    // A single unresponsive browser is enough for the warning; the detail then gives the
    // proportion, such as "1 of 3 browser(s)".
    for (const auto& b : browsers) unresponsive += b.unresponsive ? 1 : 0;
    if (browsers.empty())
        out.push_back({"extension connected", CheckStatus::Fail, "0 browsers connected",
                       fmt::format("if the extension is not installed, install it from {} (Chrome) or {} (Edge); if it is "
                                   "already installed, it is not connected to this daemon — keep a window of that browser "
                                   "open with the extension enabled in the profile you are using (the extension is "
                                   "per-profile), point the extension at this daemon's address/port, and reload the "
                                   "extension if it was just updated",
                                   chrome_listing, edge_listing)});
    else if (unresponsive)
        out.push_back({"extension connected", CheckStatus::Warn,
                       fmt::format("{} of {} browser(s) connected, but the extension is not responding", unresponsive, browsers.size()),
                       "commands fail until the extension sends another frame; reload the extension if this persists"});
    else out.push_back({"extension connected", CheckStatus::Ok, fmt::format("{} browser(s) connected", browsers.size())});
    const auto& skew = running->status.version_skew_browsers;
    // Tested before the skew list, so that an empty list with no browser online is not reported as
    // full compatibility.
    if (browsers.empty()) {
        out.push_back({"browser protocol compatible", CheckStatus::Na, "no browsers online, nothing to compare"});
    } else if (!skew.empty()) {
        std::vector<std::string> entries;
        // Applied to the protocol versions only; the app versions are printed as received, even
        // when empty.
        auto or_unknown = [](const std::string& v) { return v.empty() ? std::string("unknown") : v; };
        for (const auto& e : skew)
            entries.push_back(fmt::format("{} (protocol ext {} vs daemon {}, app ext v{} / daemon v{})", e.instance_id,
                                          or_unknown(e.client_protocol_version), or_unknown(e.server_protocol_version),
                                          e.client_version, e.server_version));
        // A differing protocol version stays Ok because those browsers remain usable; the mismatch
        // shows in the detail alone.
        out.push_back({"browser protocol compatible", CheckStatus::Ok,
                       fmt::format("{} browser(s) report a different protocol version (still usable — continue, and upgrade soon): {}",
                                   skew.size(), join(entries, ", "))});
    } else {
        out.push_back({"browser protocol compatible", CheckStatus::Ok,
                       fmt::format("all {} online browser(s) are compatible with the daemon", browsers.size())});
    }
    return out;
}

// Each label is padded to four characters so the name column lines up; a new one must keep that
// width. The final return serves only a value outside the enum.
std::string_view label(CheckStatus s) {
    switch (s) {
        case CheckStatus::Ok: return "ok  ";
        case CheckStatus::Fail: return "FAIL";
        case CheckStatus::Warn: return "WARN";
        case CheckStatus::Na: return "N/A ";
    }
    return "";
}

// These words go into the JSON output, where scripts may compare them, so they are kept apart from
// the padded terminal labels.
std::string_view json_status(CheckStatus s) {
    switch (s) {
        case CheckStatus::Ok: return "ok";
        case CheckStatus::Fail: return "fail";
        case CheckStatus::Warn: return "warn";
        case CheckStatus::Na: return "na";
    }
    return "";
}

}  // namespace

// Shows only the largest whole unit and drops the rest: 59 gives "59s", 3599 gives "59m", 86399
// gives "23h" and 172799 gives "1d".
std::string format_age(std::uint64_t s) {
    if (s < 60) return fmt::format("{}s", s);
    if (s < 3600) return fmt::format("{}m", s / 60);
    if (s < 86400) return fmt::format("{}h", s / 3600);
    return fmt::format("{}d", s / 86400);
}

// Prints the report and also returns the checks, so the caller can derive an exit status. Failed
// checks are not an error here; the error result is for a report that could not be encoded as
// JSON.
std::expected<std::vector<DoctorCheck>, CliError> run(bool json) {
    // The first probe asks for no browser wait, so that time is spent only once a daemon is known
    // to run without a browser.
    Probe probe = probe_with_identity(std::chrono::milliseconds(0));
    if (std::holds_alternative<NotRunning>(probe) || std::holds_alternative<Stale>(probe)) {
        // Only a missing or stale daemon is started; a failed probe is left alone and reported.
        // After a successful start the old result is out of date, hence the second probe.
        if (!auto_start_off()) {
            auto started = ensure_daemon::ensure_daemon();
            if (!started) probe = Failed{started.error().chain(), is_daemon_start_failure(started.error())};
            else probe = probe_with_identity(std::chrono::milliseconds(0));
        }
    }
    // r points into probe, and the assignment inside this block replaces that value, so r must not
    // be used after it.
    if (auto* r = std::get_if<Running>(&probe); r && r->status.browsers.empty()) {
        auto wait = browser_wait();
        if (wait.count() > 0) {
            // Goes to stderr, and not at all in JSON mode, so stdout holds nothing but the report.
            if (!json)
                fmt::print(stderr,
                           "waiting for browser extension to connect… (if it is installed: check that a window with the "
                           "extension enabled is open in the expected profile and that it targets this daemon; reinstall "
                           "from the store if missing)\n");
            // Replaces the whole result, not just the browser list: a daemon that went away during
            // the wait is reported as gone.
            probe = probe_with_identity(wait);
        }
    }
    auto checks = doctor_checks(probe);
    // Details quote paths under $HOME and beside the executable, which need not be UTF-8: shown
    // as text with the bytes replaced, so the report can still be written as JSON.
    for (auto& c : checks) {
        c.detail = common::text::utf8_lossy(c.detail);
        if (c.hint) c.hint = common::text::utf8_lossy(*c.hint);
    }
    if (json) {
        try {
            // The ordered variant keeps keys as inserted; the plain json type would sort them by
            // name.
            nlohmann::ordered_json arr = nlohmann::ordered_json::array();
            for (const auto& c : checks) {
                nlohmann::ordered_json o;
                o["name"] = c.name;
                // True for warnings and N/A as well, in line with the exit status; "status"
                // carries the finer distinction.
                o["ok"] = c.status != CheckStatus::Fail;
                o["status"] = json_status(c.status);
                o["detail"] = c.detail;
                // The key is always present and is null when a check has no hint.
                o["hint"] = c.hint ? nlohmann::ordered_json(*c.hint) : nlohmann::ordered_json();
                arr.push_back(std::move(o));
            }
            fmt::print("{}\n", arr.dump(2));
        } catch (const nlohmann::json::exception&) {
            return std::unexpected(CliError(ipc_client::local_error("encode json")));
        }
        return checks;
    }
    std::size_t width = 0;
    for (const auto& c : checks) width = std::max(width, c.name.size());
    // Details carry text from the update server (a release tag, an asset address, a candidate's
    // output), from the daemon and from the skill folders: on a terminal each check stays one
    // line without control sequences.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    for (const auto& c : checks) {
        std::string text = c.detail;
        // Hints of Ok and N/A checks are left out of the text report, while the JSON form includes
        // them whatever the status.
        if (c.hint && (c.status == CheckStatus::Fail || c.status == CheckStatus::Warn)) text += " — hint: " + *c.hint;
        // The nested braces take width as the padding of the name column, so the details start in
        // the same column.
        fmt::print("{}  {:<{}}  {}\n", label(c.status), c.name, width, output::line_text(text, terminal));
    }
    return checks;
}

// The report is already on the screen, so a failed check returns only an exit code and no further
// message. Warnings and N/A count as success.
std::expected<void, CliError> dispatch(bool json) {
    auto checks = run(json);
    if (!checks) return std::unexpected(std::move(checks.error()));
    for (const auto& c : *checks)
        if (c.status == CheckStatus::Fail) return std::unexpected(CliError(CliError::RenderedExit{1}));
    return {};
}

}  // namespace tolva::cli::doctor
