/*
 * Builds error values from system error numbers and wraps them in context, moving the old message
 * to the front of the causes each time so that chain reads from the outermost phrase inwards.
 */
#include "tolva/daemon/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tolva::daemon {

Error Error::context(std::string outer) const& {
    Error copy = *this;
    // The std::move selects the rvalue overload; on the plain lvalue, context would resolve to
    // this same overload and recurse without end.
    return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
    // Wrapping message "b" with cause "c" in "a" leaves message "a" and causes "b", "c", so chain
    // gives "a: b: c".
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

Error os_error(int err) {
    Error e(os_error_text(err));
    e.os_error = err;
    return e;
}

Error listener_bind_error(int err, std::uint16_t port, bool server) {
    Error e = os_error(err);
    // An error number without a matching hint keeps the bare system text, and port 0 gets no hint
    // about privileges.
    if (err == EADDRINUSE)
        e.causes.push_back(server ? "another process holds that port: choose another with --port (and in --public-url), or "
                                    "another address with --listen"
                                  : "another process holds that port: choose another with --port");
    else if (err == EADDRNOTAVAIL && server)
        e.causes.push_back("no interface of this machine has that address: choose one it has with --listen");
    else if (err == EACCES && port != 0 && port < 1024)
        e.causes.push_back("ports below 1024 need privileges: choose another with --port");
    return e;
}

std::string errno_symbolic(int err) {
    const char* name = ::strerrorname_np(err);
    if (!name) return fmt::format("Unknown error: {}", err);
    return fmt::format("{}: {}", name, std::strerror(err));
}

}  // namespace tolva::daemon
