#pragma once
// Files that remote agent calls produce: downloads and screenshots land in a private export
// tree under the automation home, each registered in a small index record; a download's
// upload to the task workspace is a state kept in that record, with the call's terminal result
// beside it, so a download call is never run or uploaded twice.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/automation/agent_request.hpp"
#include "desktop/automation/allow_list.hpp"
#include "desktop/automation/error.hpp"

namespace desktop::automation {
struct Session;
}

namespace desktop::automation::agent {
class Runner;
}

namespace desktop::automation::agent::outputs {

namespace fs = std::filesystem;

inline constexpr std::size_t kRecordLimit = 65536;
inline constexpr std::size_t kResultLimit = 8388608;

SkillError registration_error();

// An owned descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Reads at most limit + 1 bytes; nothing on a read error. More than `limit` bytes means the
// file is over the limit.
std::optional<std::string> read_bounded(int fd, std::size_t limit);

// Whether the path's components equal those of its canonical form (no link, ".", "..").
bool canonical_as_given(const fs::path& path);

// Opens an existing regular file on a link-free path, refusing a link or FIFO swapped in.
std::expected<Fd, SkillError> open_regular(const fs::path& path);
std::expected<nlohmann::json, SkillError> read_json(const fs::path& path, std::size_t limit);
std::expected<void, SkillError> write_json(const fs::path& path, const nlohmann::json& value, bool create_new, std::size_t limit);
// Flushes a folder's entries after a rename into it.
std::expected<void, SkillError> sync_dir(const fs::path& dir, std::string_view context);

// A temporary file beside `target` (".tmp" + 6 letters and digits, 0600, created exclusively),
// written and synced in full, then moved over `target` (or beside it only when `create_new`).
// The errors are the caller's texts for each step; the system text follows ": ".
struct ReplaceTexts {
    std::string code = "write_failed";
    std::string create, write, move;
    bool append_system_text = true;
};
std::expected<void, SkillError> replace_file(const fs::path& target, std::string_view bytes, bool create_new,
                                             const ReplaceTexts& texts);

// The one lock of every read-check-write of an index record or terminal result.
struct OutputWrites {
    std::mutex mutex;
    bool poisoned = false;  // set when a holder failed midway; never cleared
};
OutputWrites& output_writes();

std::string safe_name(std::string_view text, std::size_t max_bytes, std::string_view fallback);
std::expected<fs::path, SkillError> directory(const fs::path& base, std::string_view name);
std::string hex(const unsigned char* bytes, std::size_t n);
// A JSON string written the way the hashed texts require: quote and backslash escaped, the five
// short control escapes, other control characters as \u00xx, everything else raw UTF-8.
std::string json_string(std::string_view s);
std::string media_type(std::string_view extension);
// One JSON value with white space around it allowed; a key given twice in an object refuses it.
std::optional<nlohmann::json> parse_strict(std::string_view text);
// 32 hexadecimal digits, plain or in the hyphenated 8-4-4-4-12 form.
bool parse_uuid(std::string_view text);
// An exported file's entry ("file" of an index record) as {fileName, size, mediaType}: read
// from that object (other keys ignored) or from the array of the three in that order; none when
// a member is missing or of the wrong kind, or the size is not an unsigned integer.
std::optional<nlohmann::json> file_info(const nlohmann::json& value);

struct Export {
    fs::path path;
    fs::path root;
    std::string scope;
    std::string artifact_id;
    std::string created_at;
    std::optional<std::string> original_name;

    static std::expected<Export, SkillError> prepare(const fs::path& home, Runner& runner, Session& session, Checked& command,
                                                     std::chrono::system_clock::time_point now);
};

struct RegisteredDownload;

struct RecordedFile {
    nlohmann::json file;
    std::shared_ptr<RegisteredDownload> download;
};

std::expected<std::optional<RecordedFile>, SkillError> record(const Export& e, Runner& runner, const Call& call,
                                                              const Session& session, std::string_view state);

enum class UploadState { None, InFlight, Unknown, Confirmed };

struct RegisteredDownload {
    fs::path index_path;
    fs::path file_path;
    std::string file_name;
    nlohmann::json record;  // as registered, without "workspaceUpload"
    std::uint64_t size = 0;
    // The exported file as registered: another file put in its place, even of the same size,
    // is not this download.
    std::uint64_t device = 0, inode = 0;

    std::expected<nlohmann::json, SkillError> current_record() const;
    std::expected<Fd, SkillError> open() const;
    static std::expected<UploadState, SkillError> state(const nlohmann::json& record, std::string_view workflow_id);
    std::expected<UploadState, SkillError> upload_state(std::string_view workflow_id) const;
    std::expected<void, SkillError> begin_upload(std::string_view workflow_id) const;
    std::expected<void, SkillError> confirm_upload(std::string_view workflow_id, const nlohmann::json& response,
                                                   const nlohmann::json& terminal) const;
    std::expected<void, SkillError> mark_upload_unknown(std::string_view workflow_id) const;
    std::expected<void, SkillError> remember_terminal_result(const nlohmann::json& terminal) const;

private:
    std::expected<void, SkillError> transition(std::string_view workflow_id, UploadState expected, nlohmann::json upload,
                                               const nlohmann::json* terminal) const;
};

bool is_download_call(const std::vector<std::string>& argv);
bool valid_terminal_result(const nlohmann::json& record, const nlohmann::json& result);

struct PriorDownload {
    enum class Kind { Nothing, Registered, Stored } kind = Kind::Nothing;
    nlohmann::json result;  // Stored
};
std::expected<PriorDownload, SkillError> prior_download(const fs::path& root, Runner& runner, const Call& call);
std::expected<std::optional<nlohmann::json>, SkillError> recover_workspace_result(const fs::path& root, Runner& runner,
                                                                                  const Call& call);
bool workspace_upload_active(Runner& runner, const Call& call, std::uint64_t generation);

}  // namespace desktop::automation::agent::outputs

namespace desktop::automation::agent::files {
// "scope_" and the SHA-256 of the compact JSON pair [apiOrigin, accountId].
std::string scope_key(std::string_view api_origin, std::string_view account_id);
}  // namespace desktop::automation::agent::files
