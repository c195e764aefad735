#pragma once
// The daemon's error value: a message with its chain of causes (outermost first), and the kind
// of the typed error at the bottom of the chain, which callers recognise whatever context has
// been wrapped around it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolva::daemon {

enum class ErrorKind : unsigned char {
    Other,
    AlreadyLocked,      // the daemon lock is held by another process
    DiscoveryRace,      // the discovery record kept moving while a daemon was being identified
    Elapsed,            // a time limit passed
    DaemonStartFailure, // automatic start refused by TOLVA_AUTO_START=0
    StoreBusy,          // the remote authorization file stayed locked by another writer
    TlsFile,            // a certificate or key file the gateway cannot use; the message names it
};

struct Error {
    std::string message;
    std::vector<std::string> causes;
    ErrorKind kind = ErrorKind::Other;
    // The operating-system error number at the bottom of the chain, if any.
    std::optional<int> os_error;

    Error() = default;
    explicit Error(std::string m, ErrorKind k = ErrorKind::Other) : message(std::move(m)), kind(k) {}

    // Wraps the error in an outer context phrase; kind and OS error stay.
    Error context(std::string outer) const&;
    Error context(std::string outer) &&;
    // The message and each cause joined by ": ".
    std::string chain() const;
    bool is(ErrorKind k) const { return kind == k; }
};

// "No such file or directory (os error 2)"
std::string os_error_text(int err);
// An error whose message is `context` and whose cause is the OS error.
Error os_err(std::string context, int err);
// The OS error alone, for a caller that wraps it in what failed.
Error os_error(int err);
// A listener that could not be bound to `port`: the OS error and, where an option of the start
// mends it, which one; `server` when --listen and --public-url are among them.
Error listener_bind_error(int err, std::uint16_t port, bool server);
// "ENOENT: No such file or directory" as the kill messages show it.
std::string errno_symbolic(int err);

}  // namespace tolva::daemon
