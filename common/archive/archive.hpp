#pragma once
// Archives: one gzip member written from a descriptor, and the hardened extraction of a gzip
// tar into a folder (regular files, folders and symbolic links only; no absolute names, no
// ".." parts, no entry written through a link, no link that points outside the folder).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace common::archive {

// Reads `in_fd` from its current offset to its end, or `limit` bytes when given, and writes one
// gzip member (no name, no comment, modification time 0) to `out_fd`. Answers the bytes read.
std::expected<std::uint64_t, std::string> gzip_fd(int in_fd, int out_fd, int level = 6,
                                                  std::optional<std::uint64_t> limit = std::nullopt);

struct ExtractLimits {
    std::uint64_t max_entries = 200000;
    std::uint64_t max_total_bytes = std::uint64_t(4) << 30;
};

// Extracts into `destination`, which must exist and be empty.
std::expected<void, std::string> extract_tar_gz(const std::filesystem::path& archive,
                                                const std::filesystem::path& destination, ExtractLimits limits = {});

}  // namespace common::archive
