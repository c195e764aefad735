#pragma once
// Files a command saves for the user (extraction output, screenshots, page HTML): the bytes are
// staged in a hidden file beside the target, flushed, and only then put at the target in one
// step, so a failed write never destroys an existing file or leaves a partial one.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tolva/cli/error.hpp"

namespace tolva::cli::staged {

// A complete, flushed temporary file; deleted on destruction unless committed.
class StagedFile {
public:
    StagedFile() = default;
    explicit StagedFile(std::filesystem::path path) : path_(std::move(path)) {}
    StagedFile(StagedFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    StagedFile& operator=(StagedFile&& o) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    const std::filesystem::path& path() const { return path_; }
    // The file now belongs to its target; nothing is deleted any more.
    void disarm() { path_.clear(); }

private:
    std::filesystem::path path_;
};

// A staged file filled piece by piece (a download pulled in chunks): created new with mode 0600
// under the given name, so nothing else can have it open; removed again unless finished and
// committed.
class StagedWriter {
public:
    StagedWriter(StagedWriter&& o) noexcept;
    StagedWriter& operator=(StagedWriter&&) = delete;
    StagedWriter(const StagedWriter&) = delete;
    StagedWriter& operator=(const StagedWriter&) = delete;
    ~StagedWriter();

    // Fails when the name exists; the error carries the system's error number.
    static std::expected<StagedWriter, LocalError> create(std::filesystem::path path);
    // A new file named `prefix` + six random letters or digits + `suffix` in `dir`, drawing a
    // fresh name while one exists, up to `attempts` names ("too many temporary files exist").
    static std::expected<StagedWriter, LocalError> create_unique(const std::filesystem::path& dir, std::string_view prefix,
                                                                 std::string_view suffix, int attempts = 100);
    const std::filesystem::path& path() const { return file_.path(); }
    int fd() const { return fd_; }
    // Writes every byte ("failed to write whole buffer" for a write that takes none).
    std::expected<void, LocalError> append(std::string_view bytes);
    // Flushes to stable storage and closes; the staged file is then ready to commit.
    std::expected<StagedFile, LocalError> finish();

private:
    StagedWriter(int fd, std::filesystem::path path) : fd_(fd), file_(std::move(path)) {}
    int fd_ = -1;
    StagedFile file_;
};

// `prefix` (".tmp") and six random letters or digits: the name of a file staged beside its target.
std::string random_temp_name(std::string_view prefix = ".tmp");

// The folder a target is staged in: its parent, or the current folder when it has none.
std::filesystem::path staging_dir(const std::filesystem::path& target);

// Creates ".tmpXXXXXX" (six random letters or digits) beside `target` with mode 0600, writes
// `bytes` and flushes them. Errors: the system's text, plus ` at path "<tried>"` for a failed
// creation.
std::expected<StagedFile, LocalError> write_staged_file(const std::filesystem::path& target, std::string_view bytes);

// With `overwrite`, renames over the target; without, hard-links (which fails on an existing
// target, so a file that appeared meanwhile is never replaced) and removes the staged name; once
// the link stands the commit has succeeded, even when the staged name cannot be removed.
// The folder is flushed after, so the new entry survives a crash.
std::expected<void, LocalError> commit_staged_file(StagedFile& file, const std::filesystem::path& target, bool overwrite);

}  // namespace tolva::cli::staged
