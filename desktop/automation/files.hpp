#pragma once
// The agent files command: lists the PDFs that agent calls downloaded and registered, reads one
// in bounded chunks that notice any change to the file, and keeps the receipts of saving a PDF
// into the user's library. Reads only below the automation home, never through a link.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/automation/error.hpp"

namespace desktop::automation::agent::files {

namespace fs = std::filesystem;

inline constexpr std::size_t kChunk = 262144;
inline constexpr std::uint64_t kPdfMax = 209715200;

SkillError file_error();

struct FilesRequest {
    std::string action;
    std::string account_id, api_origin, task_id;
    std::optional<std::string> workflow_id, run_id, call_id, file_id, record_id, file_version, collection_id, attachment_id;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint32_t> report_error_code;
    std::optional<nlohmann::json> activity;
};
// The error is the decoding reason alone.
std::expected<FilesRequest, std::string> decode_files_request(const nlohmann::json& value);

struct Identity {
    std::string task_id, run_id, call_id, file_id;
    bool operator==(const Identity&) const = default;
    nlohmann::json to_json() const;
};

struct ExportRecord {
    std::uint32_t version = 0;
    std::string artifact_id, state, api_origin, account_id, task_id, run_id, call_id, relative_path;
    std::optional<std::string> file_id;
    std::optional<nlohmann::json> file;  // {fileName, size, mediaType}
    std::optional<nlohmann::json> workspace_upload;
    fs::path path;  // the record file
};

std::expected<fs::path, SkillError> safe_path(const fs::path& root, const fs::path& relative);
std::expected<nlohmann::json, SkillError> read_record_json(const fs::path& path);
std::expected<ExportRecord, SkillError> read_export_record(const fs::path& path);
std::expected<Identity, SkillError> identity(const FilesRequest& request);
Identity record_identity(const ExportRecord& record);
bool valid_record(const ExportRecord& record, const fs::path& record_path, const std::string& scope, const FilesRequest& request);
std::expected<std::vector<ExportRecord>, SkillError> registered(const fs::path& home, const FilesRequest& request);
// Opened read-only, positioned after "%PDF-".
std::expected<int, SkillError> open_pdf(const fs::path& home, const ExportRecord& record);
std::expected<std::string, SkillError> file_version(int fd);

// The receipts of the request's task, and the three write actions.
std::expected<nlohmann::json, SkillError> receipts(const fs::path& home, const FilesRequest& request);
std::string receipt_name(const Identity& id, std::string_view collection, std::string_view attachment);
// The key text that names a receipt (its digest is the file name).
std::string receipt_key(const Identity& id, std::string_view collection, std::string_view attachment);

// Validation of the origin and task id the way the control channel builds its address.
std::expected<std::string, SkillError> socket_url(std::string_view api_origin, std::string_view task_id);

// Runs one action; blocking.
std::expected<nlohmann::json, SkillError> execute(const fs::path& home, const FilesRequest& request);

}  // namespace desktop::automation::agent::files
