#pragma once
// The desktop runtime log: every line goes to standard error and, once the
// log is set up, is appended to logs/desktop-runtime.log in the application
// data folder, which rotates into .1 to .3 above 100 MiB.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace desktop {

inline constexpr uint64_t kLogRotateAbove = 104857600;  // bytes; a file of exactly this size is kept

// Sets the process-wide log up in `<data_dir>/logs/`; the first call wins.
std::expected<void, std::string> init_desktop_file_logger(const std::filesystem::path& data_dir);
// Writes one line, its control characters escaped. Never fails and never blocks on anything but
// the log's lock.
void write_backend_log_line(std::string_view message);
// The front end's lines: blank messages are dropped.
void write_frontend_log(std::string_view level, std::string_view message);
// The current log file, when the log is set up.
std::filesystem::path desktop_log_path();

// "%Y-%m-%d %H:%M:%S.mmm" in local time.
std::string format_log_time();

}  // namespace desktop

namespace desktop {

// The current log as it stands now: a descriptor open on the file and its size, both taken
// under the log's lock. Reading `size` bytes from the descriptor afterwards needs no lock:
// later lines only append, and a rotation renames the file the descriptor still holds.
struct LogSnapshot {
  int fd = -1;
  uint64_t size = 0;
};
// "not set up" when the log was never set up, "no log file" when the file cannot be opened.
std::expected<LogSnapshot, std::string> open_log_snapshot();

}  // namespace desktop
