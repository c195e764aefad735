#pragma once
// The upload of a remote download call's file into the agent task's workspace on the service:
// which workflow of the task receives it, the multipart request that streams the file, and the
// procedure that drives the download's upload state so one file is sent at most once.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/http/http.hpp"
#include "desktop/automation/agent_request.hpp"
#include "desktop/automation/outputs.hpp"

namespace desktop::automation {
struct FerruleState;
}

namespace desktop::automation::agent {

class Runner;

namespace workspace_upload {

inline constexpr std::size_t kBodyLimit = 8388608;

// The payload of a successful service answer: 2xx, at most 8 MiB, JSON with "success" true.
std::optional<nlohmann::json> successful_data(int status, std::string_view body);
bool relative_workspace_path(std::string_view text);

struct PreparedPost {
    common::http::Request request;
    std::shared_ptr<outputs::Fd> file;  // streamed from here; kept open while the request lives
};

class WorkspaceUpload {
public:
    static std::expected<WorkspaceUpload, std::string> make(std::string_view api_origin, std::string_view access_token,
                                                            const std::optional<std::string>& canary);
    std::expected<std::string, std::string> resolve_workflow(std::string_view task_id, std::string_view run_id,
                                                             const common::http::CancelCheck& cancelled) const;
    std::expected<PreparedPost, std::string> prepare_post(std::string_view workflow_id, std::string_view file_name,
                                                          std::uint64_t size, outputs::Fd file) const;
    std::expected<nlohmann::json, std::string> post(const PreparedPost& prepared, std::string_view task_id,
                                                    const common::http::CancelCheck& cancelled) const;

private:
    std::string origin_;
    std::vector<common::http::Header> headers_;  // the token is in here: never logged
};

}  // namespace workspace_upload

struct UploadFailure {
    std::string status;  // "failed" or "unknown"
    std::string message;
};

// Uploads a completed download call's registered file; nothing on success.
boost::asio::awaitable<std::optional<UploadFailure>> upload_registered_download(
    FerruleState& state, std::shared_ptr<Runner> runner, Call call, std::uint64_t start_generation,
    outputs::RegisteredDownload download, std::string access_token, std::optional<std::string> canary, nlohmann::json completed);

}  // namespace desktop::automation::agent
