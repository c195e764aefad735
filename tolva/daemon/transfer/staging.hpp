#pragma once
// Ties tool.upload and tool.download calls to staged transfers: an upload's transfer ids become
// the staged paths the extension reads; a download gets a fresh transfer whose browser folder
// the extension saves into, and its finished file is imported before the result goes back.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/daemon/remote/background_pdf.hpp"
#include "tolva/daemon/state.hpp"
#include "tolva/protocol/error.hpp"
#include "tolva/protocol/method.hpp"

namespace tolva::daemon::transfer {

inline constexpr std::size_t MAX_UPLOAD_FILES = 20;
inline constexpr std::uint64_t DOWNLOAD_MAX_BYTE_SIZE = 536870912;

struct StagedCall {
    nlohmann::json params;
    // The download transfer allocated for this call; released by `finish_staged` on failure.
    std::optional<std::string> download_transfer;
};

// Rewrites the params of tool.upload / tool.download; other calls pass unchanged. Members the
// typed params do not define are dropped, so the caller puts its context members back.
std::expected<StagedCall, protocol::RpcError> stage_tool_call(protocol::Method method, const nlohmann::json& params,
                                                              const SessionId& session, DaemonState& state);

// What a download's background PDF import needs of its call: the direct path to the owning
// browser, and the call's time budget and cancellation.
struct BackgroundImport {
    remote::background_pdf::ExtensionRequest send;
    SessionId session;
    std::chrono::steady_clock::time_point deadline;
    AbortToken cancelled;
};

// Before a download is staged in server mode with local transfers: whether the extension can
// hand over background PDFs; an error ends the call before any transfer exists.
boost::asio::awaitable<std::optional<protocol::RpcError>> probe_background_pdf(const BackgroundImport& call);

// The forwarded call's reply, with a download imported (from the browser's download folder, or
// with local transfers read from the extension as a background PDF) and its transfer named; the
// download transfer is released on every failure.
boost::asio::awaitable<std::expected<nlohmann::json, protocol::RpcError>> finish_staged(
    protocol::Method method, const StagedCall& staged, std::expected<nlohmann::json, protocol::RpcError> reply,
    DaemonState& state, BackgroundImport background);

}  // namespace tolva::daemon::transfer
