#include "desktop/app/distribution.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fs/fs.hpp"
#include "common/json/codec.hpp"
#include "common/random/random.hpp"

template <>
struct common::json::Record<desktop::app::DistributionRecord> {
  using R = desktop::app::DistributionRecord;
  static constexpr std::string_view name = "DistributionRecord";
  static constexpr auto fields = std::tuple{required("distribution_channel", &R::distribution_channel)};
};

namespace desktop::app {
namespace {

constexpr std::array<std::string_view, 6> kChannels = {"official", "dalby", "moray", "perrin", "saltmarsh",
                                                       "corvid-linden"};

std::string sys_error(int err) { return std::strerror(err); }

std::string random_suffix() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto bytes = common::random::random_bytes(6);
  std::string out;
  for (auto b : bytes) out += alphabet[b % alphabet.size()];
  return out;
}

// Reads the whole file; the system's error otherwise.
std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path) {
  auto bytes = common::fs::read_file(path);
  if (!bytes) return std::unexpected(bytes.error().code);
  return std::move(*bytes);
}

std::expected<std::string, std::string> read_existing(const std::filesystem::path& path) {
  auto bytes = read_all(path);
  if (!bytes) return std::unexpected("Cannot read distribution record: " + bytes.error().message());
  return parse_record(*bytes);
}

}  // namespace

std::expected<void, std::string> validate_channel(std::string_view channel) {
  for (auto c : kChannels) {
    if (c == channel) return {};
  }
  return std::unexpected(fmt::format("Unsupported distribution channel: {}", channel));
}

std::expected<std::string, std::string> parse_record(std::string_view bytes) {
  auto record = common::json::from_text<DistributionRecord>(bytes);
  if (!record) return std::unexpected("Invalid distribution record: " + record.error().to_string());
  if (auto v = validate_channel(record->distribution_channel); !v) return std::unexpected(v.error());
  return record->distribution_channel;
}

std::expected<std::string, std::string> load_channel(const std::filesystem::path& data_dir, std::string_view requested) {
  auto target = data_dir / "distribution.json";
  auto bytes = read_all(target);
  if (bytes) return parse_record(*bytes);
  if (bytes.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected("Cannot read distribution record: " + bytes.error().message());
  }

  if (auto v = validate_channel(requested); !v) return std::unexpected(v.error());
  if (auto dir = common::fs::ensure_private_dir(data_dir); !dir) return std::unexpected(dir.error().message);
  std::string text = common::json::to_text(DistributionRecord{std::string(requested)});

  auto temp = data_dir / (".tmp" + random_suffix());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(sys_error(errno));
  auto fail = [&](int err) -> std::expected<std::string, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(sys_error(err));
  };
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  ::close(fd);

  // No-replace: of two processes writing at once, the first record stays.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    (void)common::fs::fsync_dir(data_dir);
    return std::string(requested);
  }
  int err = errno;
  ::unlink(temp.c_str());
  if (err == EEXIST) return read_existing(target);
  return std::unexpected("Cannot save distribution record: " + sys_error(err));
}

DistributionState::DistributionState(std::variant<std::filesystem::path, std::string> data_dir)
    : app_data_dir_(std::move(data_dir)) {}

std::expected<std::string, std::string> DistributionState::get_distribution_channel(
    const std::optional<std::string>& backup_channel) {
  std::lock_guard lock(mutex_);
  if (channel_) return *channel_;
  std::string candidate(kDefaultChannel);
  if (backup_channel && validate_channel(*backup_channel)) candidate = *backup_channel;
  if (auto v = validate_channel(candidate); !v) return std::unexpected(v.error());
  std::expected<std::string, std::string> loaded = std::unexpected(std::string());
  if (const auto* failure = std::get_if<std::string>(&app_data_dir_)) {
    loaded = std::unexpected(*failure);
  } else {
    loaded = load_channel(std::get<std::filesystem::path>(app_data_dir_), candidate);
  }
  std::string answer;
  if (loaded) {
    answer = *loaded;
  } else {
    std::fprintf(stderr, "[distribution] %s; using channel %s in memory\n", loaded.error().c_str(), candidate.c_str());
    answer = candidate;
  }
  channel_ = answer;
  return answer;
}

void DistributionState::retry_persist() {
  std::lock_guard lock(mutex_);
  if (!channel_) return;
  std::optional<std::string> failure;
  if (const auto* text = std::get_if<std::string>(&app_data_dir_)) {
    failure = *text;
  } else if (auto r = load_channel(std::get<std::filesystem::path>(app_data_dir_), *channel_); !r) {
    failure = r.error();
  }
  if (failure) std::fprintf(stderr, "[distribution] Persistence retry failed: %s\n", failure->c_str());
}

}  // namespace desktop::app
