/*
 * Carries out the video recording subcommands by calling the daemon and keeps each recording's
 * grant (browser, recording, capability) as a JSON file in the Tolva home, so a later run can act
 * on it. dispatch clears expired grant files, gets the daemon socket and picks the subcommand.
 * Those that act on an existing recording first go through resolve_grant, which uses the cached
 * grant or falls back to a daemon listing that also refreshes the cache. Saving pulls the artifact
 * chunk by chunk into a temporary file and commits it to the output path only once it is whole.
 */
#include "tolva/cli/commands/video.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs/fs.hpp"
#include "common/json/codec.hpp"
#include "common/random/random.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/actions.hpp"
#include "tolva/cli/commands/staged_file.hpp"
#include "tolva/daemon/paths.hpp"
#include "tolva/ipc_client/results.hpp"

namespace tolva::cli::video {

namespace pt = protocol::tools;
namespace cj = common::json;
namespace bind = business_rpc::bindings;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view id_prefix = "vid_";
constexpr std::string_view cache_prefix = "video-";
constexpr std::string_view cache_suffix = ".json";
// 256 MiB (256 * 1024 * 1024). save_to_file refuses a larger size before it creates a temporary
// file.
constexpr std::uint64_t max_artifact_bytes = 268435456;

// Wall-clock milliseconds since the epoch, on the same scale as a grant's expires_at. A clock set
// before 1970 gives 0; a plain cast of the negative count would wrap to a huge number and make
// every grant look expired.
std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Rebuilds the error field by field, so the message, causes and OS error survive the change to
// LocalError.
std::expected<fs::path, LocalError> ensure_home() {
    auto home = daemon::paths::ensure_tolva_home();
    if (!home) return std::unexpected(LocalError{home.error().message, home.error().causes, home.error().os_error});
    return *home;
}

// Makes the context the new message and puts the old message at the head of the causes: "write
// video chunk" over "A" with causes [B] becomes causes [A, B]. The OS error is copied separately
// because local_error is given only texts.
LocalError with_cause(std::string context, const LocalError& cause) {
    std::vector<std::string> causes{cause.message};
    causes.insert(causes.end(), cause.causes.begin(), cause.causes.end());
    LocalError e = ipc_client::local_error(std::move(context), std::move(causes));
    e.os_error = cause.os_error;
    return e;
}

void write_out(std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
}

// The values are matched by position, so their order must follow the field order of
// VideoRecordingCall.
pt::VideoRecordingCall call_for(const CachedGrant& grant) {
    return {grant.browser, grant.recording.recording_id, grant.capability};
}

// Action must derive from VideoRecordingCall. The assignment through the base reference fills only
// the shared identity fields; whatever Action adds keeps its default, which is why read_call, with
// an offset to set, builds its own request.
template <class Action>
pt::VideoParams on_grant(const CachedGrant& grant) {
    Action a;
    static_cast<pt::VideoRecordingCall&>(a) = call_for(grant);
    return pt::VideoParams{std::move(a)};
}

// There is no default case, so a compiler that checks enum switches can point out a newly added
// state; the final return covers a value outside the enumerators.
std::string_view state_name(pt::RecordingState s) {
    switch (s) {
        case pt::RecordingState::Starting: return "Starting";
        case pt::RecordingState::Recording: return "Recording";
        case pt::RecordingState::Finalizing: return "Finalizing";
        case pt::RecordingState::Ready: return "Ready";
        case pt::RecordingState::Failed: return "Failed";
    }
    return "";
}

std::string completeness_text(const std::optional<pt::Completeness>& c) {
    if (!c) return "None";
    return *c == pt::Completeness::Complete ? "Some(Complete)" : "Some(Partial)";
}

// Paths that are not valid UTF-8 are shown with replacement characters.
std::string display(const fs::path& p) {
    // Dumping with the replace handler swaps invalid bytes for U+FFFD, and parsing the result
    // gives back a plain valid string. The library's default handler would throw on such bytes
    // instead.
    nlohmann::json j = p.string();
    return nlohmann::json::parse(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).get<std::string>();
}

}  // namespace

// Accepts "vid_" followed by exactly 32 lowercase hex digits, 36 characters in all; uppercase
// digits are refused. The ID becomes part of a file name in cache_path, so this check also keeps
// separators and ".." out of that path.
bool valid_recording_id(std::string_view id) {
    if (id.size() != id_prefix.size() + 32 || !id.starts_with(id_prefix)) return false;
    for (char c : id.substr(id_prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The ID is checked before the home folder is asked for, so a malformed one fails without touching
// the file system.
std::expected<fs::path, LocalError> cache_path(std::string_view recording_id) {
    if (!valid_recording_id(recording_id)) return std::unexpected(ipc_client::local_error("invalid recording ID"));
    TRY_ASSIGN(home, ensure_home());
    return home / (std::string(cache_prefix) + std::string(recording_id) + std::string(cache_suffix));
}

// Commits with overwriting on, so a newer grant for the same recording replaces the cached one.
std::expected<void, LocalError> write_video_recording_json(const CachedGrant& grant) {
    TRY_ASSIGN(path, cache_path(grant.recording.recording_id));
    TRY_ASSIGN(staged, staged::write_staged_file(path, cj::to_text(grant)));
    return staged::commit_staged_file(staged, path, true);
}

// Returns the parse error as plain text because the callers treat it differently:
// lookup_cached_grant reports it as a cause, while sweep_expired just skips the file.
std::expected<CachedGrant, std::string> parse_cached_grant(std::string_view bytes) {
    auto grant = cj::from_text<CachedGrant>(bytes);
    if (!grant) return std::unexpected(grant.error().to_string());
    return std::move(*grant);
}

// Has three outcomes: a live grant, an empty optional when there is none or it has expired, and an
// error when the file cannot be read, parsed or matched to its ID. The empty optional sends
// resolve_grant on to the daemon; an error ends the command.
std::expected<std::optional<CachedGrant>, LocalError> lookup_cached_grant(std::string_view recording_id) {
    TRY_ASSIGN(path, cache_path(recording_id));
    struct stat st {};
    // Every stat failure, not just a missing file, counts as no cached grant.
    if (::stat(path.c_str(), &st) != 0) return std::optional<CachedGrant>{};
    auto bytes = common::fs::read_file(path);
    if (!bytes) {
        // Swept by another process since the check: as absent as before it.
        if (bytes.error().code == std::errc::no_such_file_or_directory) return std::optional<CachedGrant>{};
        return std::unexpected(ipc_client::local_error("read private video grant", {bytes.error().message}));
    }
    auto grant = parse_cached_grant(*bytes);
    if (!grant) return std::unexpected(ipc_client::local_error("parse private video grant", {grant.error()}));
    // The ID inside the file must match the one in its name; otherwise the caller would go on with
    // the capability of a different recording.
    if (grant->recording.recording_id != recording_id)
        return std::unexpected(ipc_client::local_error("Video cache identity mismatch"));
    // The limit itself counts as expired: with expires_at 5000 and a clock at 5000 the grant is
    // gone. sweep_expired draws the line at the same point.
    if (grant->recording.expires_at <= now_ms()) return std::optional<CachedGrant>{};
    return std::optional<CachedGrant>(std::move(*grant));
}

// Deletes a file only when its name, type, content and embedded ID all agree that it is an expired
// grant; an unreadable or unparseable file stays. The time is taken once, so all files are judged
// against the same moment. A returned error makes dispatch stop before any subcommand runs.
std::expected<void, LocalError> sweep_expired() {
    TRY_ASSIGN(home, ensure_home());
    const std::uint64_t now = now_ms();
    std::error_code ec;
    fs::directory_iterator it(home, ec);
    if (ec) return std::unexpected(ipc_client::os_error(fmt::format("list {}", home.string()), ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(ipc_client::os_error(fmt::format("list {}", home.string()), ec.value()));
        const auto name = it->path().filename().string();
        // 47 is "video-" (6) plus a recording ID (36) plus ".json" (5). Changing the prefix, the
        // suffix or the ID length means changing this number too, or the sweep would skip every
        // grant file.
        if (name.size() != 47 || !name.starts_with(cache_prefix) || !name.ends_with(cache_suffix)) continue;
        // Cuts out the 36 characters between prefix and suffix, here substr(6, 47 - 6 - 5).
        const std::string id = name.substr(cache_prefix.size(), name.size() - cache_prefix.size() - cache_suffix.size());
        if (!valid_recording_id(id)) continue;
        // symlink_status does not follow links, so a symbolic link with a fitting name is skipped
        // instead of its target being read.
        auto type = it->symlink_status(ec);
        if (ec) return std::unexpected(ipc_client::os_error(fmt::format("inspect {}", it->path().string()), ec.value()));
        if (!fs::is_regular_file(type)) continue;
        auto bytes = common::fs::read_file(it->path());
        if (!bytes) continue;
        auto grant = parse_cached_grant(*bytes);
        if (!grant || grant->recording.recording_id != id || grant->recording.expires_at > now) continue;
        // ENOENT means another process removed the file first, which is the result wanted here.
        if (::unlink(it->path().c_str()) != 0 && errno != ENOENT)
            return std::unexpected(ipc_client::os_error(fmt::format("remove {}", it->path().string()), errno));
    }
    return {};
}

nlohmann::json recordings_to_value(const std::vector<VideoRecording>& recordings) {
    nlohmann::json out = nlohmann::json::array();
    // The JSON value has no reserve of its own, so the space is reserved on the array inside it.
    out.get_ref<nlohmann::json::array_t&>().reserve(recordings.size());
    for (const auto& r : recordings) out.push_back(cj::to_value(r));
    return out;
}

std::string new_request_id() { return common::random::uuid_v4(); }

// Puts the cause into the message text itself, next to the advice to update, and not into the list
// of causes.
LocalError capability_error(const CliError& cause) {
    return ipc_client::local_error(fmt::format(
        "Video capability check failed: {}. Update both the CLI daemon and extension if video is unsupported.",
        cause.message()));
}

// Tells two failures apart: a call that fails is wrapped by capability_error, while a reply that
// arrives but does not pass check_video_capabilities is reported with that check's own text. start
// and list_grants call this before their real request.
std::expected<void, CliError> require_video_protocol(const std::string& socket, const std::optional<std::string>& browser,
                                                     const std::optional<std::string>& session) {
    auto reply = bind::call(bind::video_value, socket, pt::VideoParams{pt::VideoCapabilities{browser, session}});
    if (!reply) return std::unexpected(CliError(capability_error(reply.error())));
    if (auto ok = pt::check_video_capabilities(*reply); !ok)
        return std::unexpected(CliError(ipc_client::local_error(std::move(ok.error()))));
    return {};
}

// Writes every listed grant to the cache before returning, so a later command given only a
// recording ID can skip the listing. The browser is named once for the whole listing and copied
// into each cached grant. A single failed write fails the whole call.
std::expected<Listing, CliError> list_grants(const std::string& socket, const std::optional<std::string>& browser) {
    if (auto ok = require_video_protocol(socket, browser, std::nullopt); !ok) return std::unexpected(std::move(ok.error()));
    TRY_ASSIGN(listing, bind::call(bind::video_list, socket, pt::VideoParams{pt::VideoList{browser}}));
    for (const auto& grant : listing.recordings) {
        auto written = write_video_recording_json(CachedGrant{listing.browser, grant.recording, grant.capability});
        if (!written) return std::unexpected(CliError(std::move(written.error())));
    }
    return listing;
}

// Uses the cache only when a recording is named without a browser. In every other case, and when
// the cache has no live grant, the daemon's listing decides.
std::expected<CachedGrant, CliError> resolve_grant(const std::string& socket, const Selector& selector) {
    if (selector.recording) {
        // The path is not used; the call is there for its ID check, which also runs when a browser
        // is given, so a malformed ID fails before any daemon call.
        if (auto path = cache_path(*selector.recording); !path) return std::unexpected(CliError(std::move(path.error())));
        if (!selector.browser) {
            auto cached = lookup_cached_grant(*selector.recording);
            if (!cached) return std::unexpected(CliError(std::move(cached.error())));
            if (*cached) return std::move(**cached);
        }
    }
    TRY_ASSIGN(listing, list_grants(socket, selector.browser));
    // The pointers refer into listing.recordings, so listing must stay alive and unchanged until
    // the chosen grant is copied at the end.
    std::vector<const pt::VideoGrant*> matches;
    for (const auto& g : listing.recordings)
        if (!selector.recording || g.recording.recording_id == *selector.recording) matches.push_back(&g);
    // Exactly one match is required. Without a recording ID a lone recording is picked by itself,
    // while a listing of three gives an error that says "3 matches"; a named recording that is not
    // listed gives "0 matches".
    if (matches.size() != 1)
        return std::unexpected(CliError(ipc_client::local_error(
            fmt::format("Choose one recording with --recording ({} matches); use tolva video list", matches.size()))));
    return CachedGrant{listing.browser, matches.front()->recording, matches.front()->capability};
}

// Checks a reply against the recording, offset and total size that were asked for and returns its
// decoded bytes. A decoding error arrives as one text, "context: detail", and is split so that the
// context becomes the message and the detail its cause; other errors pass through unchanged.
std::expected<std::vector<std::uint8_t>, LocalError> read_chunk(const VideoReadResult& reply, std::string_view recording_id,
                                                                std::uint64_t offset, std::uint64_t byte_size) {
    auto bytes = pt::check_video_chunk(reply, recording_id, offset, byte_size);
    if (bytes) return std::move(*bytes);
    const std::string prefix = std::string(pt::video_chunk_decode_context) + ": ";
    if (bytes.error().starts_with(prefix))
        return std::unexpected(
            ipc_client::local_error(std::string(pt::video_chunk_decode_context), {bytes.error().substr(prefix.size())}));
    return std::unexpected(ipc_client::local_error(std::move(bytes.error())));
}

std::expected<void, CliError> save_to_file(const std::string& socket, const CachedGrant& grant, const fs::path& out,
                                           bool overwrite) {
    const auto& rec = grant.recording;
    // Judges the record in the grant as passed in, so callers must refresh it first: a cached one
    // may still show the state from when the recording began. stop and save both put in the
    // daemon's latest reply.
    if (rec.state != pt::RecordingState::Ready)
        return std::unexpected(CliError(ipc_client::local_error("Recording is not ready; stop it before saving")));
    // A size of 0 has to be refused here, since the loop below would not run at all and an empty
    // file would be committed.
    if (rec.byte_size < 1 || rec.byte_size > max_artifact_bytes)
        return std::unexpected(CliError(ipc_client::local_error("Invalid video artifact size")));
    // Finds a taken path before anything is downloaded. The commit gets the same flag, because a
    // file can still appear there during the download.
    if (!overwrite) {
        struct stat st {};
        if (::stat(out.c_str(), &st) == 0)
            return std::unexpected(CliError(ipc_client::local_error("Output exists; choose another path or pass --overwrite")));
    }
    // The name is made unique, so two saves running at once do not write into the same temporary
    // file.
    auto writer = staged::StagedWriter::create_unique(staged::staging_dir(out), ".tolva-video-", ".part");
    if (!writer) return std::unexpected(CliError(with_cause("create adjacent video temporary file", writer.error())));
    std::uint64_t offset = 0;
    // The daemon chooses the chunk size and its next_offset drives the loop: for 2500 bytes in
    // chunks of up to 1000 the offsets are 0, 1000 and 2000, and 2500 ends it. The offset moves on
    // only after the chunk has passed read_chunk and been appended.
    while (offset < rec.byte_size) {
        TRY_ASSIGN(reply, read_call(socket, grant, offset));
        auto bytes = read_chunk(reply, rec.recording_id, offset, rec.byte_size);
        if (!bytes) return std::unexpected(CliError(std::move(bytes.error())));
        auto written = writer->append(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (!written) return std::unexpected(CliError(with_cause("write video chunk", written.error())));
        offset = reply.next_offset;
    }
    auto staged = writer->finish();
    if (!staged) return std::unexpected(CliError(with_cause("flush video", staged.error())));
    // The commit must come before the daemon is told of the export, or it would count as exported
    // a file that is not in place. The result of that notice is dropped, since the user already
    // has the video by then.
    if (auto c = staged::commit_staged_file(*staged, out, overwrite); !c)
        return std::unexpected(CliError(with_cause("commit video output", c.error())));
    (void)bind::call(bind::video_value, socket, on_grant<pt::VideoExported>(grant));
    return {};
}

std::expected<void, CliError> print_recording(const VideoRecording& recording, const std::optional<fs::path>& saved,
                                              bool json) {
    if (json) {
        nlohmann::json doc = nlohmann::json::object();
        // The key is present in every document, as null when nothing was saved, so a reader need
        // not test for it.
        doc["path"] = saved ? nlohmann::json(display(*saved)) : nlohmann::json(nullptr);
        doc["recording"] = cj::to_value(recording);
        std::string text = cj::write(doc, cj::Style::Pretty);
        text.push_back('\n');
        write_out(text);
        return {};
    }
    // The record's texts come from the extension, a remote device in server mode: on a terminal
    // they lose their control characters, so they cannot write the clipboard or clear the screen,
    // and their line feeds and tabs, so an error text cannot print a line of its own ("saved: …").
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    // Wraps the texts that come from outside this code, including the path. The state name, the
    // numbers and the completeness text are produced here and need no such treatment.
    auto shown = [terminal](std::string_view t) { return output::line_text(t, terminal); };
    // The duration is shown in seconds with one decimal: 12340 ms prints as "12.3s".
    std::string text = fmt::format("{} \u00b7 {} \u00b7 {:.1f}s \u00b7 {} bytes\n", shown(recording.recording_id),
                                   state_name(recording.state), static_cast<double>(recording.duration_ms) / 1000.0,
                                   recording.byte_size);
    if (recording.stop_reason)
        text += fmt::format("stop reason: {}; completeness: {}\n", shown(*recording.stop_reason),
                            completeness_text(recording.completeness));
    // The hint on how to save appears only for a ready recording that this command has not just
    // saved.
    if (saved)
        text += fmt::format("saved: {}\n", shown(display(*saved)));
    else if (recording.state == pt::RecordingState::Ready)
        text += fmt::format("Waiting to save: tolva video save --recording {} --out <file.mp4>\n", shown(recording.recording_id));
    if (recording.error) text += fmt::format("error: {}\n", shown(*recording.error));
    write_out(text);
    return {};
}

// Prints the report first and only then fails, so the user sees the details of a failed or partial
// recording, and the path of a partial one that was saved, along with exit value 1.
std::expected<void, CliError> status_or_unready(const VideoRecording& recording, const std::optional<fs::path>& saved,
                                                bool json) {
    if (auto printed = print_recording(recording, saved, json); !printed) return printed;
    // Completeness is optional, and an empty one does not equal Partial, so a recording that does
    // not state it counts as fine unless its state is Failed.
    if (recording.state == pt::RecordingState::Failed || recording.completeness == pt::Completeness::Partial)
        return std::unexpected(CliError(CliError::RenderedExit{1}));
    return {};
}

// The grant goes into the cache before anything is printed, so by the time the user sees the
// recording ID a later command can already find its capability.
std::expected<void, CliError> start(const std::string& socket, const StartArgs& args, bool json) {
    if (auto ok = require_video_protocol(socket, std::nullopt, args.session); !ok) return ok;
    pt::VideoStart params;
    params.session_id = args.session;
    params.tab_id = args.tab_id;
    params.max_duration_ms = args.duration_ms;
    // Anything other than "clear" means standard quality, without an error.
    params.quality = args.quality == "clear" ? pt::VideoQuality::Clear : pt::VideoQuality::Standard;
    // A request ID given by the caller is sent unchanged; a random UUID is made only when there is
    // none.
    params.request_id = args.request_id ? *args.request_id : new_request_id();
    TRY_ASSIGN(reply, bind::call(bind::video_start, socket, pt::VideoParams{std::move(params)}));
    CachedGrant grant{std::move(reply.browser), std::move(reply.recording), std::move(reply.capability)};
    if (auto w = write_video_recording_json(grant); !w) return std::unexpected(CliError(std::move(w.error())));
    return print_recording(grant.recording, std::nullopt, json);
}

// Takes the grant by value because it marks its own copy as exported: the record was fetched
// before the save, so the report would otherwise show the old flag. A failed save returns before
// any report.
std::expected<void, CliError> save_and_report(const std::string& socket, CachedGrant grant, const fs::path& out,
                                              bool overwrite, bool json) {
    if (auto saved = save_to_file(socket, grant, out, overwrite); !saved) return saved;
    grant.recording.exported = true;
    return status_or_unready(grant.recording, out, json);
}

std::expected<pt::Status, CliError> status_call(const std::string& socket, const CachedGrant& grant) {
    return bind::call(bind::video_status, socket, on_grant<pt::VideoStatus>(grant));
}

// Shares the video_status binding with status_call, as both replies have the same shape; the
// action type alone tells the daemon whether to report or to stop.
std::expected<pt::Status, CliError> stop_call(const std::string& socket, const CachedGrant& grant) {
    return bind::call(bind::video_status, socket, on_grant<pt::VideoStop>(grant));
}

// Only success matters here, so the reply's content is ignored.
std::expected<void, CliError> discard_call(const std::string& socket, const CachedGrant& grant) {
    auto reply = bind::call(bind::video_value, socket, on_grant<pt::VideoDiscard>(grant));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

// The offset must be set before the request is moved into VideoParams, so on_grant cannot be used.
// Each call asks for a single chunk.
std::expected<VideoReadResult, CliError> read_call(const std::string& socket, const CachedGrant& grant, std::uint64_t offset) {
    pt::VideoRead read;
    static_cast<pt::VideoRecordingCall&>(read) = call_for(grant);
    read.offset = offset;
    return bind::call(bind::video_read, socket, pt::VideoParams{std::move(read)});
}

// Runs after the daemon has accepted the discard. The unlink result is ignored, because the cache
// file may already be gone and the recording is deleted either way. The JSON form is one compact
// line, unlike the indented output of print_recording.
std::expected<void, CliError> finish_discard(const std::string& recording_id, bool json) {
    TRY_ASSIGN(path, cache_path(recording_id));
    (void)::unlink(path.c_str());
    std::string text;
    if (json) {
        text = "{\"discarded\":true,\"recording_id\":";
        cj::append_escaped(text, recording_id);
        text += "}\n";
    } else {
        text = fmt::format("Deleted {}\n", recording_id);
    }
    write_out(text);
    return {};
}

namespace {

// Options that were not given stay empty, and resolve_grant uses that to choose between the cache
// and a listing.
Selector read_selector(const args::Matches& m) { return Selector{m.get<std::string>("recording"), m.get<std::string>("browser")}; }

// Shows the daemon's current record, not the cached one. It ends in print_recording and not
// status_or_unready, so asking about a failed recording still counts as success.
std::expected<void, CliError> status(const std::string& socket, const args::Matches& m, bool json) {
    TRY_ASSIGN(grant, resolve_grant(socket, read_selector(m)));
    TRY_ASSIGN(reply, status_call(socket, grant));
    return print_recording(reply.recording, std::nullopt, json);
}

std::expected<void, CliError> stop(const std::string& socket, const args::Matches& m, bool json) {
    TRY_ASSIGN(grant, resolve_grant(socket, read_selector(m)));
    TRY_ASSIGN(reply, stop_call(socket, grant));
    // Only the record is replaced; the browser and capability from the resolved grant are still
    // needed for the reads that follow.
    grant.recording = std::move(reply.recording);
    auto out = m.get<std::string>("out");
    if (!out) return status_or_unready(grant.recording, std::nullopt, json);
    return save_and_report(socket, std::move(grant), *out, m.flag("overwrite"), json);
}

// Asks for the status first because a cached grant may date from the start of the recording, when
// the state was not yet Ready and save_to_file would refuse it.
std::expected<void, CliError> save(const std::string& socket, const args::Matches& m, bool json) {
    TRY_ASSIGN(grant, resolve_grant(socket, read_selector(m)));
    TRY_ASSIGN(reply, status_call(socket, grant));
    grant.recording = std::move(reply.recording);
    return save_and_report(socket, std::move(grant), m.get<std::string>("out").value_or(""), m.flag("overwrite"), json);
}

std::expected<void, CliError> list(const std::string& socket, const args::Matches& m, bool json) {
    TRY_ASSIGN(listing, list_grants(socket, m.get<std::string>("browser")));
    std::vector<VideoRecording> records;
    records.reserve(listing.recordings.size());
    // Takes only the recording out of each grant, so capabilities do not reach the output.
    for (auto& g : listing.recordings) records.push_back(std::move(g.recording));
    if (json) {
        nlohmann::json doc{{"browser", listing.browser}, {"recordings", recordings_to_value(records)}};
        std::string text = cj::write(doc, cj::Style::Pretty);
        text.push_back('\n');
        write_out(text);
        return {};
    }
    // JSON output is one document for the whole list, while text output prints one block per
    // recording and nothing at all for an empty list.
    for (const auto& r : records)
        if (auto p = print_recording(r, std::nullopt, false); !p) return p;
    return {};
}

// The daemon is asked first, and the cached grant is removed only if it agrees; otherwise a failed
// discard would lose the capability needed to try again.
std::expected<void, CliError> discard(const std::string& socket, const args::Matches& m, bool json) {
    TRY_ASSIGN(grant, resolve_grant(socket, read_selector(m)));
    if (auto d = discard_call(socket, grant); !d) return d;
    return finish_discard(grant.recording.recording_id, json);
}

}  // namespace

// Needs m.sub to be set. The sweep comes before everything else, so expired grants are gone before
// a subcommand looks one up, and its failure ends the command before the daemon is contacted.
std::expected<void, CliError> dispatch(const args::Matches& m, bool json) {
    if (auto swept = sweep_expired(); !swept) return std::unexpected(CliError(std::move(swept.error())));
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    const args::Matches& sub = *m.sub;
    if (sub.name == "start") {
        StartArgs a;
        a.session = sub.get<std::string>("session").value_or("");
        a.tab_id = sub.get<std::int64_t>("tab_id");
        // Without a duration the recording is limited to 60000 ms, one minute.
        a.duration_ms = sub.get<std::uint32_t>("duration").value_or(60000);
        a.quality = sub.get<std::string>("quality").value_or("standard");
        a.request_id = sub.get<std::string>("request_id");
        return start(socket, a, json);
    }
    if (sub.name == "status") return status(socket, sub, json);
    if (sub.name == "stop") return stop(socket, sub, json);
    if (sub.name == "save") return save(socket, sub, json);
    if (sub.name == "list") return list(socket, sub, json);
    // Discard is the fall-through for every name not matched above, so a new subcommand needs its
    // own branch before this line, or it would delete a recording.
    return discard(socket, sub, json);
}

}  // namespace tolva::cli::video
