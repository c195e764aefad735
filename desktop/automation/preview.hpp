#pragma once
// The small live picture of the page an agent run works on: which page that is (taken from the
// output of the run's page calls), a revision that moves with every page operation, and the last
// captured frame, a JPEG kept in a private cache folder only as long as it is held.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/automation/allow_list.hpp"

namespace desktop::automation {
struct Runtime;
struct Connection;
struct FerruleState;
}  // namespace desktop::automation

namespace desktop::automation::agent {
class Runner;
}

namespace desktop::automation::preview {

inline constexpr std::size_t kMaxJpegBytes = 262144;
inline constexpr std::size_t kMaxTitleChars = 200;
inline constexpr std::uint32_t kMaxSide = 8192;
inline constexpr std::uint64_t kDecoderBudget = 100663296;
inline constexpr std::uint32_t kFitWidth = 800, kFitHeight = 1000;

struct Target {
    std::optional<std::uint64_t> tab_id;
    std::string session_id;
    std::optional<std::string> title;
    std::optional<std::string> url;
};

// An open cache file, deleted when the last holder drops it.
class FrameFile {
public:
    FrameFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~FrameFile();
    FrameFile(const FrameFile&) = delete;
    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }

private:
    std::filesystem::path path_;
    int fd_;
};

struct Frame {
    std::optional<std::string> title;
    std::optional<std::string> url;
    std::shared_ptr<FrameFile> file;
    std::uint64_t revision = 0;

    nlohmann::json response(std::string_view jpeg) const;
};

struct State {
    std::optional<Target> target;
    std::optional<Frame> frame;
    std::optional<std::chrono::steady_clock::time_point> last_activity;
    std::optional<std::chrono::steady_clock::time_point> last_capture;
    std::uint64_t page_revision = 0;
    bool busy = false;

    std::optional<nlohmann::json> cached_frame(std::uint64_t revision) const;
    void release_session(std::string_view session_id);
    void remember_page(const agent::Checked& call, std::string_view output);
};

bool page_operation(std::string_view word);
std::optional<std::uint64_t> requested_tab(std::string_view command, const std::vector<std::string>& argv);
bool counts_as_activity(const std::vector<std::string>& argv);

// The PNG screenshot (base64 text) as the preview JPEG: fitted into 800 x 1000, quality 70.
// The image header is read before anything is decoded, so an oversized image costs nothing.
std::optional<std::string> jpeg_preview(std::string_view base64_png);

// "ferrule-previews" in the application cache folder.
std::optional<std::filesystem::path> preview_directory(const std::filesystem::path& cache_dir);
std::shared_ptr<FrameFile> cache_frame(const std::filesystem::path& cache_dir, std::string_view jpeg);
// Removes frame files an earlier process left, once they are a day old.
void prune_cache(const std::filesystem::path& cache_dir,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The runtime's live extension connection when it belongs to the runner's account and origin.
// The front end's preview request, in its declared field order.
struct Request {
    std::string task_id, account_id, api_origin, run_id, activation_id, connection_id;
    std::uint64_t revision = 0;
    bool matches(agent::Runner& runner) const;
};

// A frame of the run's page for the requested revision: the cached one, or a new capture; null
// whenever there is none to give. The screenshot child runs with its time limit and without the
// runtime lock, so remote calls are not held up by it.
boost::asio::awaitable<nlohmann::json> capture(FerruleState& state, Request request, std::filesystem::path cache_dir);

const Connection* ready_connection(const Runtime& runtime, agent::Runner& runner);
bool owns_target(const Runtime& runtime, agent::Runner& runner, const Target& target);

}  // namespace desktop::automation::preview
