#include "desktop/automation/upload.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json/bounded.hpp"
#include "common/random/random.hpp"
#include "common/url/url.hpp"
#include "desktop/automation/agent.hpp"
#include "desktop/automation/state.hpp"

namespace desktop::automation::agent {

namespace asio = boost::asio;
namespace http = common::http;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace workspace_upload {

namespace {

constexpr std::string_view kPrepareFailed = "Could not prepare the Ferrule workspace upload.";
constexpr std::string_view kWorkflowFailed = "Could not verify the current Agent workflow for Ferrule workspace upload.";
constexpr std::string_view kPostFailed = "Could not confirm the Ferrule workspace upload.";

bool header_safe(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

bool is_cc(std::string_view text) {
    // C0, DEL and the C1 range (U+0080-U+009F, encoded as C2 80..C2 9F).
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    }
    return false;
}

std::string_view trim(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool is_string(const json& doc, std::string_view key) { return doc.is_object() && doc.contains(key) && doc[std::string(key)].is_string(); }
bool string_is(const json& doc, std::string_view key, std::string_view want) {
    return is_string(doc, key) && doc[std::string(key)].get_ref<const std::string&>() == want;
}

// Reads the body up to the limit; an answer over it, or a broken one, has no payload.
std::optional<json> exchange(const http::Client& client, const http::Request& request, const http::CancelCheck& cancelled) {
    std::string body;
    bool too_big = false;
    auto sent = client.send(
        request,
        [&](std::span<const char> piece) {
            if (body.size() + piece.size() > kBodyLimit) {
                too_big = true;
                return false;
            }
            body.append(piece.data(), piece.size());
            return true;
        },
        {}, cancelled);
    if (!sent || too_big) return std::nullopt;
    return successful_data(sent->status, body);
}

http::ClientOptions client_options() {
    http::ClientOptions o;
    o.follow_redirects = false;
    o.max_redirects = 0;
    // The call's deadline is the only limit; a silent server is ended by the caller's check.
    o.low_speed_time = std::chrono::seconds(0);
    return o;
}

}  // namespace

std::optional<json> successful_data(int status, std::string_view body) {
    if (status < 200 || status > 299 || body.size() > kBodyLimit) return std::nullopt;
    json doc = common::json::parse_bounded(body);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto ok = doc.find("success");
    if (ok == doc.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
    auto data = doc.find("data");
    return data == doc.end() ? json() : *data;
}

bool relative_workspace_path(std::string_view text) {
    if (text.find(':') != std::string_view::npos || text.find('\\') != std::string_view::npos || is_cc(text)) return false;
    for (;;) {
        auto slash = text.find('/');
        auto segment = trim(text.substr(0, slash));
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        text.remove_prefix(slash + 1);
    }
}

std::expected<WorkspaceUpload, std::string> WorkspaceUpload::make(std::string_view api_origin, std::string_view access_token,
                                                                  const std::optional<std::string>& canary) {
    auto fail = std::unexpected(std::string(kPrepareFailed));
    auto url = common::url::parse(api_origin);
    if (!url || url->scheme != "https" || url->origin() != api_origin) return fail;
    if (trim(access_token).empty() || !header_safe(access_token)) return fail;
    if (canary && !header_safe(*canary)) return fail;
    WorkspaceUpload u;
    u.origin_ = std::string(api_origin);
    u.headers_.push_back({"Authorization", "Bearer " + std::string(access_token)});
    if (canary) u.headers_.push_back({"x-canary", *canary});
    return u;
}

std::expected<std::string, std::string> WorkspaceUpload::resolve_workflow(std::string_view task_id, std::string_view run_id,
                                                                          const http::CancelCheck& cancelled) const {
    auto fail = std::unexpected(std::string(kWorkflowFailed));
    if (!valid_id(task_id) || !valid_file_reference(run_id)) return fail;
    http::Request request;
    request.url = origin_ + "/api/v1/leafgate/workflows/by-task/" + std::string(task_id);
    request.headers = headers_;
    auto data = exchange(http::Client(client_options()), request, cancelled);
    if (!data || !is_string(*data, "workflowId")) return fail;
    const std::string workflow = (*data)["workflowId"].get<std::string>();
    if (!valid_id(workflow) || !data->contains("runTask")) return fail;
    const json& task = (*data)["runTask"];
    if (!string_is(task, "id", task_id) || !string_is(task, "workflowId", workflow) || !string_is(task, "type", "universal_run") ||
        !string_is(task, "status", "running"))
        return fail;
    if (task.contains("runId") && !string_is(task, "runId", run_id)) return fail;
    return workflow;
}

std::expected<PreparedPost, std::string> WorkspaceUpload::prepare_post(std::string_view workflow_id, std::string_view file_name,
                                                                       std::uint64_t size, outputs::Fd file) const {
    auto fail = std::unexpected(std::string(kPrepareFailed));
    if (!valid_id(workflow_id)) return fail;
    auto name = trim(file_name);
    if (name.empty() || file_name == "." || file_name == ".." || file_name.find_first_of("/\\") != std::string_view::npos ||
        is_cc(file_name) || file_name.find('"') != std::string_view::npos || !file)
        return fail;
    const std::string boundary = "quillary-" + common::random::random_hex(32);
    PreparedPost p;
    p.request.method = "POST";
    p.request.url = origin_ + "/api/v1/leafgate/workflows/" + std::string(workflow_id) + "/universal-agent/upload-path";
    p.request.headers = headers_;
    p.request.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
    p.request.body_prefix = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::string(file_name) +
                            "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    p.request.body_suffix = "\r\n--" + boundary + "--\r\n";
    p.request.body_size = size;
    p.request.fresh_connection = true;
    p.file = std::make_shared<outputs::Fd>(std::move(file));
    p.request.body_fd = p.file->get();
    return p;
}

std::expected<json, std::string> WorkspaceUpload::post(const PreparedPost& prepared, std::string_view task_id,
                                                       const http::CancelCheck& cancelled) const {
    auto fail = std::unexpected(std::string(kPostFailed));
    // A client of its own, so the upload never rides on the lookup's kept-alive connection.
    auto data = exchange(http::Client(client_options()), prepared.request, cancelled);
    if (!data || !data->is_object()) return fail;
    if (!string_is(*data, "taskId", task_id) || !string_is(*data, "source_id", task_id) || !is_string(*data, "path") ||
        !relative_workspace_path((*data)["path"].get<std::string>()))
        return fail;
    return *data;
}

}  // namespace workspace_upload

namespace {

enum class Waited { Done, Inactive, Deadline };

template <class T>
struct WaitSlot {
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::optional<std::expected<T, std::string>> result;
};

template <class T>
void start_request(WaitPool& pool, std::shared_ptr<WaitSlot<T>> slot,
                   std::function<std::expected<T, std::string>(http::CancelCheck)> request, std::string refused) {
    // A request the pool cannot start fails as the request itself would.
    pool.post([slot, request = std::move(request), refused = std::move(refused)](bool run) {
        if (run) slot->result = request([slot] { return slot->stop.load(); });
        else slot->result = std::unexpected(refused);
        slot->done.store(true, std::memory_order_release);
    });
}

template <class T>
std::pair<Waited, std::optional<std::expected<T, std::string>>> waited(Waited how, std::optional<std::expected<T, std::string>> r) {
    return std::make_pair(how, std::move(r));
}

// Runs one blocking request on a thread of the waits' pool against the call's liveness and
// deadline. A request that lost is told to stop and left to end on its own; it owns everything
// it uses.
template <class T>
asio::awaitable<std::pair<Waited, std::optional<std::expected<T, std::string>>>> wait_for_workspace_upload(
    FerruleState& state, Runner& runner, const Call& call, std::uint64_t generation, milliseconds left,
    std::function<std::expected<T, std::string>(http::CancelCheck)> request, std::string refused) {
    auto slot = std::make_shared<WaitSlot<T>>();
    start_request(state.waits, slot, std::move(request), std::move(refused));
    const auto deadline = steady_clock::now() + left;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (!outputs::workspace_upload_active(runner, call, generation)) {
            slot->stop = true;
            co_return waited<T>(Waited::Inactive, std::nullopt);
        }
        if (slot->done.load(std::memory_order_acquire)) co_return waited<T>(Waited::Done, std::move(slot->result));
        if (steady_clock::now() >= deadline) {
            slot->stop = true;
            co_return waited<T>(Waited::Deadline, std::nullopt);
        }
        timer.expires_after(timings().cancel_poll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

std::string task_of(Runner& runner) {
    std::lock_guard lock(runner.status_mutex);
    return runner.status.task_id;
}

// The two requests as steps for the wait, built outside the coroutine: GCC 12 miscompiles
// lambdas that copy into their captures inside one.
std::function<std::expected<std::string, std::string>(http::CancelCheck)> lookup_step(
    std::shared_ptr<workspace_upload::WorkspaceUpload> client, std::string task, std::string run) {
    return [client, task, run](http::CancelCheck c) { return client->resolve_workflow(task, run, c); };
}

std::function<std::expected<json, std::string>(http::CancelCheck)> post_step(std::shared_ptr<workspace_upload::WorkspaceUpload> client,
                                                                             std::shared_ptr<workspace_upload::PreparedPost> post,
                                                                             std::string task) {
    return [client, post, task](http::CancelCheck c) { return client->post(*post, task, c); };
}

UploadFailure failed(std::string m) { return {"failed", std::move(m)}; }
UploadFailure unknown(std::string m) { return {"unknown", std::move(m)}; }

}  // namespace

asio::awaitable<std::optional<UploadFailure>> upload_registered_download(FerruleState& state, std::shared_ptr<Runner> runner,
                                                                         Call call, std::uint64_t generation,
                                                                         outputs::RegisteredDownload download, std::string access_token,
                                                                         std::optional<std::string> canary, json completed) {
    using workspace_upload::WorkspaceUpload;
    constexpr auto kInactive = "The Ferrule call is no longer active.";
    constexpr auto kExpired = "The Ferrule upload deadline expired.";
    auto made = WorkspaceUpload::make(runner->api_origin, access_token, canary);
    if (!made) co_return failed(made.error());
    auto client = std::make_shared<WorkspaceUpload>(std::move(*made));
    const std::string task = task_of(*runner);
    auto left = remaining(call);
    if (!left) co_return failed(kExpired);
    auto step = lookup_step(client, task, call.run_id);
    auto lookup = co_await wait_for_workspace_upload<std::string>(state, *runner, call, generation, *left, std::move(step),
                                                                  std::string(workspace_upload::kWorkflowFailed));
    if (lookup.first == Waited::Inactive) co_return failed(kInactive);
    if (lookup.first == Waited::Deadline) co_return failed(kExpired);
    if (!*lookup.second) co_return failed(lookup.second->error());
    const std::string workflow_id = **lookup.second;

    auto previous = download.upload_state(workflow_id);
    if (!previous) co_return unknown("Could not read the previous upload state.");
    if (*previous == outputs::UploadState::InFlight || *previous == outputs::UploadState::Unknown)
        co_return unknown("The previous upload could not be confirmed.");
    if (*previous == outputs::UploadState::Confirmed) co_return std::nullopt;

    auto file = download.open();
    if (!file) co_return failed("The registered browser download is unavailable.");
    auto prepared = client->prepare_post(workflow_id, download.file_name, download.size, std::move(*file));
    if (!prepared) co_return failed(prepared.error());
    auto post = std::make_shared<workspace_upload::PreparedPost>(std::move(*prepared));
    left = remaining(call);
    if (!outputs::workspace_upload_active(*runner, call, generation) || !left) co_return failed(kInactive);
    if (!download.begin_upload(workflow_id)) co_return unknown("Could not reserve the browser download upload.");

    auto send = post_step(client, post, task);
    auto sent_pair = co_await wait_for_workspace_upload<json>(state, *runner, call, generation, *left, std::move(send),
                                                              std::string(workspace_upload::kPostFailed));
    const Waited sent = sent_pair.first;
    auto& response = sent_pair.second;
    if (sent != Waited::Done || !*response) {
        (void)download.mark_upload_unknown(workflow_id);
        if (sent == Waited::Inactive) co_return unknown(kInactive);
        if (sent == Waited::Deadline) co_return unknown(kExpired);
        co_return unknown(response->error());
    }
    if (outputs::workspace_upload_active(*runner, call, generation) && remaining(call)) {
        if (!download.confirm_upload(workflow_id, **response, completed))
            co_return unknown("Could not record the browser download upload response.");
        co_return std::nullopt;
    }
    (void)download.mark_upload_unknown(workflow_id);
    co_return unknown("The Ferrule call ended before its upload could be acknowledged.");
}

}  // namespace desktop::automation::agent
