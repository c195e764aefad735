#include "tolva/daemon/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tolva::daemon {

Error Error::context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
    causes.insert(causes.begin(), std::move(message));
    message = std::move(outer);
    return std::move(*this);
}

std::string Error::chain() const {
    std::string out = message;
    for (const auto& c : causes) {
        out += ": ";
        out += c;
    }
    return out;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Error os_err(std::string context, int err) {
    Error e(std::move(context));
    e.causes.push_back(os_error_text(err));
    e.os_error = err;
    return e;
}

std::string errno_symbolic(int err) {
    const char* name = ::strerrorname_np(err);
    if (!name) return fmt::format("Unknown error: {}", err);
    return fmt::format("{}: {}", name, std::strerror(err));
}

}  // namespace tolva::daemon
