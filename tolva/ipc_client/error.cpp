/*
 * Builds the local errors of a failed call and flattens either kind of call error into one line of
 * text.
 */
#include "tolva/ipc_client/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tolva::ipc_client {

std::string LocalError::chain() const {
    std::string out = message;
    for (const auto& c : causes) {
        if (!out.empty()) out += ": ";
        out += c;
    }
    return out;
}

std::string IpcCallError::to_string() const {
    // The variant holds one of two types, so local() is not null once rpc() is.
    if (const auto* e = rpc()) return e->message;
    return local()->chain();
}

LocalError local_error(std::string message, std::vector<std::string> causes) {
    return LocalError{std::move(message), std::move(causes), std::nullopt};
}

LocalError os_error(std::string context, int err) {
    LocalError e;
    std::string text = fmt::format("{} (os error {})", std::strerror(err), err);
    // Without a context the system text moves up to be the message and causes stays empty.
    if (context.empty()) {
        e.message = std::move(text);
    } else {
        e.message = std::move(context);
        e.causes.push_back(std::move(text));
    }
    e.os_error = err;
    return e;
}

}  // namespace tolva::ipc_client
