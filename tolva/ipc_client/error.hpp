#pragma once
// The outcome of a failed daemon call: the daemon's own error, passed on as received, or a
// failure on this side with its context phrase and causes.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tolva/protocol/error.hpp"

namespace tolva::ipc_client {

struct LocalError {
    // The outermost context ("decode result", "IPC read timed out", "connect IPC socket /x").
    std::string message;
    // Underlying causes, outermost first ("No such file or directory (os error 2)").
    std::vector<std::string> causes;
    // The operating-system error number behind the failure, when there is one, so callers can
    // tell "no socket file" from "nobody listening" without reading texts.
    std::optional<int> os_error;

    // The message and every cause joined by ": ".
    std::string chain() const;
    bool operator==(const LocalError&) const = default;
};

struct IpcCallError {
    std::variant<protocol::RpcError, LocalError> value;

    IpcCallError(protocol::RpcError e) : value(std::move(e)) {}
    IpcCallError(LocalError e) : value(std::move(e)) {}

    const protocol::RpcError* rpc() const { return std::get_if<protocol::RpcError>(&value); }
    const LocalError* local() const { return std::get_if<LocalError>(&value); }
    // The daemon's message, or the local error's chain.
    std::string to_string() const;
    bool operator==(const IpcCallError&) const = default;
};

LocalError local_error(std::string message, std::vector<std::string> causes = {});
// A failure of the operating system: "strerror text (os error N)".
LocalError os_error(std::string context, int err);

}  // namespace tolva::ipc_client
