#pragma once
// Result records the command line reads that no tool of the extension defines: the daemon's
// own session replies. The tool results themselves live with their records in the protocol.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/codec.hpp"
#include "tolva/protocol/tools/session.hpp"
#include "tolva/protocol/tools/status.hpp"
#include "tolva/protocol/tools/video.hpp"
#include "tolva/protocol/wire/session.hpp"

namespace tolva::ipc_client {

// Reply of session.start and session.start_tracked.
struct StartReply {
    std::optional<protocol::tools::InteractionPolicy> interaction;
    std::string session_id;
    std::string browser_instance_id;
    std::optional<std::int64_t> agent_window_id;
    bool operator==(const StartReply&) const = default;
};

using StopReply = protocol::tools::StopReply;
// The two replies called ListReply: the session list's and the browser list's.
using SessionListReply = protocol::tools::SessionListResult;
using BrowserListReply = protocol::tools::BrowserListResult;
using Sessions = protocol::tools::Sessions;

// Reply of tool.video "start": the browser that records, beside the new recording's grant.
struct VideoToolResult {
    std::string browser;
    protocol::tools::VideoRecording recording;
    std::string capability;
    bool operator==(const VideoToolResult&) const = default;
};

}  // namespace tolva::ipc_client

template <>
struct common::json::Record<tolva::ipc_client::StartReply> {
    using R = tolva::ipc_client::StartReply;
    static constexpr std::string_view name = "StartReply";
    static constexpr auto fields = std::tuple{common::json::optional("interaction", &R::interaction),
                                              common::json::required("session_id", &R::session_id),
                                              common::json::required("browser_instance_id", &R::browser_instance_id),
                                              common::json::optional("agent_window_id", &R::agent_window_id)};
};

template <>
struct common::json::Record<tolva::ipc_client::VideoToolResult> {
    using R = tolva::ipc_client::VideoToolResult;
    static constexpr std::string_view name = "VideoToolResult";
    static constexpr auto fields = std::tuple{common::json::required("browser", &R::browser),
                                              common::json::required("recording", &R::recording),
                                              common::json::required("capability", &R::capability)};
};
