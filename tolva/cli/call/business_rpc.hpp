#pragma once
// The one path every daemon call of a command takes: a refusal once the process was cancelled,
// a request id named after the command, params with sorted keys plus the global action
// context, a fresh connection per call, separate write and read limits, and a race against
// SIGINT (and, when asked for, the end of standard input) that forwards `cancel` to the daemon.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/cli/action_context.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/ipc_client/connection.hpp"
#include "tolva/ipc_client/decode.hpp"
#include "tolva/protocol/method.hpp"

namespace tolva::cli::business_rpc {

using Duration = ipc_client::Duration;

// Time limits of the cancel path; tests shorten them.
struct CancelTimings {
    Duration cancel_limit = std::chrono::seconds(2);  // the cancel request's write, and again its read
    Duration grace = std::chrono::seconds(2);         // from the end of the forwarding
};
void set_cancel_timings(CancelTimings timings);

// Set once a cancellation ended a call (or a Ctrl-C arrived between calls); never cleared.
bool cancel_requested();

// Eight lower-case hexadecimal digits from four random bytes.
std::string random_short_id();

// A new call's id: "{label}-{random_short_id()}".
std::string call_id(std::string_view label);

inline constexpr std::string_view cancelled_before_dispatch_message = "command cancelled before dispatch";
inline constexpr std::string_view cancel_grace_message = "rpc did not respond within cancel grace window";
inline constexpr std::string_view env_cancel_on_stdin_close = "TOLVA_CANCEL_ON_STDIN_CLOSE";

// The untyped core: returns the reply line and the id it must answer, or the call's error.
struct ReplyLine {
    std::string id;
    std::string line;
};
std::expected<ReplyLine, CliError> call_line(std::string_view socket_path, std::string_view label,
                                             protocol::Method method, std::optional<nlohmann::json> params,
                                             Duration limit);

// The same call under an id the caller made (call_id), with a request line
// the caller writes for it (line feed included): a line built without going through a JSON
// value (a transfer chunk's half megabyte of text). A writer's error text is reported as the
// call's local error. `once_sent` runs once the whole request is out, before the wait for the
// reply: the caller's own work for its next call overlaps with the daemon's on this one.
using LineWriter = std::function<std::expected<std::string, std::string>(const std::string& id)>;
std::expected<ReplyLine, CliError> call_with_line(std::string_view socket_path, std::string id,
                                                  const LineWriter& write_line, Duration limit,
                                                  std::function<void()> once_sent = {});

// The reply's result decoded into R (nlohmann::json: the reply's `result` unchanged).
template <class R>
std::expected<R, CliError> decode_reply(std::expected<ReplyLine, CliError> reply) {
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto decoded = ipc_client::decode_response<R>(reply->line, reply->id);
    if (!decoded) {
        if (const auto* rpc = decoded.error().rpc()) return std::unexpected(CliError(*rpc));
        return std::unexpected(CliError(*decoded.error().local()));
    }
    return std::move(*decoded);
}

// `params`: std::nullopt for a call without params, a JSON value, or any record the codec
// writes. The result is decoded into R (nlohmann::json: the reply's `result` unchanged). A JSON
// value passed as an rvalue is moved into the request, not copied (a transfer chunk's text is
// most of a megabyte).
template <class R, class P>
std::expected<R, CliError> call_sync(std::string_view socket_path, std::string_view label, protocol::Method method,
                                     P&& params, Duration limit) {
    using Params = std::remove_cvref_t<P>;
    std::optional<nlohmann::json> value;
    if constexpr (std::is_same_v<Params, std::nullopt_t>) {
    } else if constexpr (std::is_same_v<Params, nlohmann::json>) {
        value = std::forward<P>(params);
    } else if constexpr (std::is_same_v<Params, std::optional<nlohmann::json>>) {
        value = std::forward<P>(params);
    } else {
        value = common::json::to_value(params);
    }
    return decode_reply<R>(call_line(socket_path, label, method, std::move(value), limit));
}

template <class R>
std::expected<R, CliError> call_with_line_sync(std::string_view socket_path, std::string id,
                                               const LineWriter& write_line, Duration limit,
                                               std::function<void()> once_sent = {}) {
    return decode_reply<R>(call_with_line(socket_path, std::move(id), write_line, limit, std::move(once_sent)));
}

// A command's time limit for its daemon call: its own timeout plus a margin, so the daemon
// answers before the command gives up.
inline Duration action_limit(std::uint32_t timeout_ms, std::uint32_t extra_ms = 15000) {
    return std::chrono::milliseconds(static_cast<std::uint64_t>(timeout_ms) + extra_ms);
}

// Releases staged transfers over one connection; runs after a cancellation too. Each request
// has 5 s for its write and 5 s for its read, the whole job 5 s.
struct ReleaseTimings {
    Duration request = std::chrono::seconds(5);
    Duration total = std::chrono::seconds(5);
};
std::expected<void, CliError> release_transfer(std::string_view socket_path, std::span<const std::string> transfer_ids,
                                               ReleaseTimings timings = {});

}  // namespace tolva::cli::business_rpc
