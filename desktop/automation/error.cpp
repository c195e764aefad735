/*
 * Builds structured errors, renders them as JSON and writes the backend's log lines. Errors start
 * in make, and io adds the system's text and number. Log lines pass through log_safe before they
 * reach one process-wide writer. launch_failed joins both halves: it logs a failed start and
 * returns the matching error.
 */
#include "desktop/automation/error.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace desktop::automation {
namespace {

void stderr_writer(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }
// Atomic, so the writer can be swapped while other threads are logging.
std::atomic<void (*)(const std::string&)> g_writer{&stderr_writer};

}  // namespace

SkillError SkillError::make(std::string code, std::string message) {
    return SkillError{std::move(code), std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

SkillError SkillError::io(std::string code, std::string_view context, const std::error_code& error) {
    SkillError e = make(std::move(code), fmt::format("{}: {}", context, error.message()));
    // A zero code, or one from a category other than these two, leaves raw_os_error unset, since
    // its number would not be an operating system error.
    if (error && error.category() == std::system_category()) e.raw_os_error = error.value();
    if (error && error.category() == std::generic_category()) e.raw_os_error = error.value();
    return e;
}

nlohmann::ordered_json SkillError::to_ordered() const {
    nlohmann::ordered_json j;
    j["code"] = code;
    j["message"] = message;
    if (raw_os_error) j["raw_os_error"] = *raw_os_error;
    if (exit_code) j["exit_code"] = *exit_code;
    // The ordered and plain JSON types differ, so details is converted through text; its keys
    // arrive in the plain type's sorted order.
    if (details) j["details"] = nlohmann::ordered_json::parse(details->dump());
    return j;
}

std::string SkillError::to_json_text() const { return to_ordered().dump(); }

nlohmann::json SkillError::to_json() const {
    nlohmann::json j;
    j["code"] = code;
    j["message"] = message;
    if (raw_os_error) j["raw_os_error"] = *raw_os_error;
    if (exit_code) j["exit_code"] = *exit_code;
    if (details) j["details"] = *details;
    return j;
}

// Null puts standard error back, so g_writer never holds null and can be called unchecked.
void set_backend_log_writer(void (*writer)(const std::string&)) { g_writer = writer ? writer : &stderr_writer; }

void write_backend_log_line(const std::string& line) { g_writer.load()(log_safe(line)); }

std::string log_safe(std::string_view text) {
    // Lines embed text from the web service and from pages; a raw line break or terminal escape
    // in it would forge log lines or drive the terminal that shows standard error.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative without this cast, and the
        // test below would escape ordinary UTF-8 text.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string error_kind_name(const std::error_code& error) {
    switch (error.value()) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EEXIST: return "AlreadyExists";
        case EINTR: return "Interrupted";
        case ETIMEDOUT: return "TimedOut";
        case EAGAIN: return "WouldBlock";
        case EINVAL: return "InvalidInput";
        case ENOEXEC: return "ExecFormatError";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ENOMEM: return "OutOfMemory";
        case ETXTBSY: return "ExecutableFileBusy";
        case E2BIG: return "ArgumentListTooLong";
        default: return "Uncategorized";
    }
}

SkillError launch_failed(std::string_view context, const std::string& program, const std::error_code& error) {
    struct stat st {};
    // Separates a missing program from one that exists but could not start; a directory at that
    // path counts as missing.
    bool exists = ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    std::string os = error ? std::to_string(error.value()) : "-";
    write_backend_log_line(fmt::format("[ferrule] launch failed context=\"{}\" os_error={} kind={} binary_exists={}",
                                       context, os, error_kind_name(error), exists ? "true" : "false"));
    return SkillError::io("launch_failed", context, error);
}

}  // namespace desktop::automation
