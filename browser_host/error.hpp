#pragma once
// The bridge's failures are I/O-style errors: a kind and the text a caller shows. Operating-system
// failures keep their error number so callers can report it.
#include <string>

namespace bridge {

enum class ErrorKind {
    invalid_data,
    not_connected,
    timed_out,
    write_zero,
    unexpected_eof,
    permission_denied,
    not_found,
    os,
};

struct IoError {
    ErrorKind kind = ErrorKind::os;
    std::string message;
    int os_error = 0;  // errno when the operating system reported it, else 0

    const std::string& text() const { return message; }
};

// An invalid-data error carrying exactly `message`.
IoError invalid(std::string message);
// An error from an errno value, with the system's own text.
IoError os_error(int err);
IoError timed_out();
IoError early_eof();

}  // namespace bridge
