#pragma once
// Files written for the user from a stream or a cache: a temporary file beside the destination,
// ".tmp" and six random letters and digits, created exclusively with mode 0600; removed unless
// it was renamed into place.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace desktop::downloads {

// Six random ASCII letters and digits.
std::string random_alnum6();
// The system's text for an error number ("No such file or directory").
std::string os_error_text(int err);

class TempFile {
public:
    // Creates ".tmpXXXXXX" in `dir` (the current folder when empty).
    static std::expected<TempFile, std::error_code> create(const std::filesystem::path& dir);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Writes everything; a write that accepts no bytes is an error (EIO).
    std::expected<void, std::error_code> write_all(const void* data, std::size_t n);
    std::expected<void, std::error_code> sync();
    // Renames over `destination` and closes; the file is then no longer removed.
    std::expected<void, std::error_code> commit(const std::filesystem::path& destination);

private:
    TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace desktop::downloads
