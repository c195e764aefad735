/*
 * Appends time-stamped lines to one process-wide log file and copies each to standard error.
 * Set-up creates the folders and publishes a logger that is never freed; until then lines reach
 * standard error only. Each write takes the logger's lock, rotates the file if it has grown too
 * large, then opens, appends and closes it. Snapshots take the same lock, so they never see a
 * rotation or an append half done.
 */
#include "desktop/log/desktop_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/fs/fs.hpp"
#include "common/log/log.hpp"

namespace desktop {
namespace {

struct DesktopFileLogger {
  std::filesystem::path path;
  std::mutex lock;
};

// Read without a lock on each write; `g_init` only serialises set-up, so two first callers cannot
// both create a logger.
std::atomic<DesktopFileLogger*> g_logger{nullptr};
std::mutex g_init;

// Shifts from the oldest down: .3 goes, .2 becomes .3, .1 becomes .2, and the current file becomes
// .1. Any other order would overwrite a file not yet moved. Errors are ignored, since logging must
// go on. The caller holds the logger's lock.
void rotate(const std::filesystem::path& current) {
  auto dir = current.parent_path();
  auto numbered = [&](int n) { return dir / fmt::format("desktop-runtime.{}.log", n); };
  std::error_code ec;
  std::filesystem::remove(numbered(3), ec);
  if (std::filesystem::exists(numbered(2), ec)) std::filesystem::rename(numbered(2), numbered(3), ec);
  if (std::filesystem::exists(numbered(1), ec)) std::filesystem::rename(numbered(1), numbered(2), ec);
  std::filesystem::rename(current, numbered(1), ec);
}

}  // namespace

std::string format_log_time() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  // The milliseconds are padded to three digits, so 7 ms prints as .007.
  return fmt::format("{}.{:03}", buf, ms < 0 ? ms + 1000 : ms);
}

std::expected<void, std::string> init_desktop_file_logger(const std::filesystem::path& data_dir) {
  if (auto r = common::fs::ensure_private_dir(data_dir); !r) return std::unexpected(r.error().message);
  if (auto r = common::fs::ensure_private_dir(data_dir / "logs"); !r) return std::unexpected(r.error().message);
  std::lock_guard init(g_init);
  if (!g_logger.load()) {
    // Lives for the whole process: writers on other threads may still hold it at exit.
    g_logger.store(new DesktopFileLogger{data_dir / "logs" / "desktop-runtime.log", {}});
  }
  return {};
}

std::filesystem::path desktop_log_path() {
  auto* logger = g_logger.load();
  return logger ? logger->path : std::filesystem::path();
}

void write_backend_log_line(std::string_view raw) {
  // Messages carry what pages, links and peers sent: escaped, one call is one line whatever they hold.
  const std::string message = common::log::escape_control(raw);
  // Standard error is written before the lock is taken, so it works without set-up.
  std::string err = fmt::format("{}\n", message);
  (void)!::write(STDERR_FILENO, err.data(), err.size());
  auto* logger = g_logger.load();
  if (!logger) return;
  std::lock_guard guard(logger->lock);
  struct stat st {};
  // A log folder removed while we run comes back as private as start-up made it.
  if (::lstat(logger->path.parent_path().c_str(), &st) != 0) (void)common::fs::ensure_private_dir(logger->path.parent_path());
  // The size is checked before the append, so the line that crosses the limit still goes into the
  // old file and the next one starts a new file.
  if (::stat(logger->path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kLogRotateAbove) {
    rotate(logger->path);
  }
  // Opened afresh for each line, so a file that was renamed or deleted is replaced at once.
  // O_NOFOLLOW refuses a symbolic link in the file's place.
  int fd = ::open(logger->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string line = fmt::format("[{}] {}\n", format_log_time(), message);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void write_frontend_log(std::string_view level, std::string_view message) {
  bool blank = true;
  for (char c : message) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') {
      blank = false;
      break;
    }
  }
  if (blank) return;
  write_backend_log_line(fmt::format("[frontend/{}] {}", level, message));
}

}  // namespace desktop

namespace desktop {

std::expected<LogSnapshot, std::string> open_log_snapshot() {
  auto* logger = g_logger.load();
  if (!logger) return std::unexpected(std::string("not set up"));
  std::lock_guard guard(logger->lock);
  int fd = ::open(logger->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(std::string("no log file"));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::unexpected(std::string("no log file"));
  }
  // The caller now owns the descriptor and must close it.
  return LogSnapshot{fd, static_cast<uint64_t>(st.st_size)};
}

}  // namespace desktop
