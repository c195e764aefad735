#include "tolva/cli/quillary_tool/owned_video.hpp"

#include <algorithm>
#include <cstdio>

#include "common/json/codec.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/video.hpp"
#include "tolva/protocol/tools/status.hpp"

namespace tolva::cli::quillary_tool {

namespace pt = protocol::tools;
namespace cj = common::json;
namespace bind = business_rpc::bindings;

namespace {

void print_line(std::string text) {
    text.push_back('\n');
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
}

CliError fail(std::string message) { return CliError(ipc_client::local_error(std::move(message))); }

const std::string* string_member(const nlohmann::json& params, const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The session's browser, the video protocol gate for it, and its listing.
std::expected<pt::Listing, CliError> session_listing(const std::string& socket, const std::string& session_id) {
    TRY_ASSIGN(sessions, bind::call(bind::video_session_lookup, socket, std::nullopt));
    const pt::SessionStatusEntry* entry = nullptr;
    for (const auto& s : sessions.sessions)
        if (s.session_id == session_id) {
            entry = &s;
            break;
        }
    if (!entry) return std::unexpected(fail("Selected session is no longer active"));
    const std::string browser = entry->browser_instance_id;
    if (auto gate = video::require_video_protocol(socket, browser, std::nullopt); !gate)
        return std::unexpected(std::move(gate.error()));
    return bind::call(bind::video_list, socket, pt::VideoParams{pt::VideoList{browser}});
}

}  // namespace

std::expected<video::CachedGrant, CliError> find_session_recording(const pt::Listing& listing, const std::string& session_id,
                                                                   const std::string& recording_id) {
    for (const auto& g : listing.recordings)
        if (g.recording.session_id == session_id && g.recording.recording_id == recording_id)
            return video::CachedGrant{listing.browser, g.recording, g.capability};
    return std::unexpected(fail("Recording does not belong to the selected session"));
}

std::expected<void, CliError> run_owned_video(std::string_view tool, const std::string& session_id, nlohmann::json params,
                                              bool json) {
    static constexpr std::string_view tools[] = {"video_start", "video_capabilities", "video_list", "video_status",
                                                 "video_discard", "video_read", "video_stop", "video_save"};
    if (std::find(std::begin(tools), std::end(tools), tool) == std::end(tools))
        return std::unexpected(fail("unsupported owned video operation"));
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());

    if (tool == "video_capabilities") {
        TRY_ASSIGN(reply, bind::call(bind::video_value, socket,
                                     pt::VideoParams{pt::VideoCapabilities{std::nullopt, session_id}}));
        print_line(cj::write(reply));
        return {};
    }
    if (tool == "video_start") {
        if (auto swept = video::sweep_expired(); !swept) return std::unexpected(CliError(std::move(swept.error())));
        video::StartArgs a;
        a.session = session_id;
        if (auto it = params.find("tab_id"); it != params.end() && it->is_number_integer()) a.tab_id = it->get<std::int64_t>();
        if (auto it = params.find("max_duration_ms"); it != params.end() && it->is_number_unsigned())
            a.duration_ms = it->get<std::uint32_t>();
        if (const auto* q = string_member(params, "quality")) a.quality = *q;
        if (const auto* r = string_member(params, "request_id")) a.request_id = *r;
        return video::start(socket, a, json);
    }

    TRY_ASSIGN(listing, session_listing(socket, session_id));
    if (tool == "video_list") {
        std::vector<pt::VideoRecording> mine;
        for (auto& g : listing.recordings)
            if (g.recording.session_id == session_id) mine.push_back(std::move(g.recording));
        print_line(cj::write(nlohmann::json{{"recordings", video::recordings_to_value(mine)}}));
        return {};
    }

    const auto* recording_id = string_member(params, "recording_id");
    if (!recording_id) return std::unexpected(fail("recording_id required"));
    TRY_ASSIGN(grant, find_session_recording(listing, session_id, *recording_id));
    const auto* out = string_member(params, "out");
    const bool overwrite = params.value("overwrite", nlohmann::json()) == true;

    if (tool == "video_status") {
        TRY_ASSIGN(reply, video::status_call(socket, grant));
        return video::print_recording(reply.recording, std::nullopt, json);
    }
    if (tool == "video_stop" || tool == "video_save") {
        auto reply = tool == "video_stop" ? video::stop_call(socket, grant) : video::status_call(socket, grant);
        if (!reply) return std::unexpected(std::move(reply.error()));
        grant.recording = std::move(reply->recording);
        if (!out) return video::status_or_unready(grant.recording, std::nullopt, json);
        return video::save_and_report(socket, std::move(grant), *out, overwrite, json);
    }
    if (tool == "video_read") {
        auto it = params.find("offset");
        if (it == params.end() || !it->is_number_unsigned()) return std::unexpected(fail("offset required"));
        const std::uint64_t offset = it->get<std::uint64_t>();
        TRY_ASSIGN(chunk, video::read_call(socket, grant, offset));
        auto bytes = video::read_chunk(chunk, grant.recording.recording_id, offset, grant.recording.byte_size);
        if (!bytes) return std::unexpected(CliError(std::move(bytes.error())));
        print_line(cj::to_text(chunk));
        return {};
    }
    // video_discard
    if (auto d = video::discard_call(socket, grant); !d) return d;
    return video::finish_discard(grant.recording.recording_id, true);
}

}  // namespace tolva::cli::quillary_tool
