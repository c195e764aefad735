// Whether an agent task runs on the maker's service, and which of its runs is current: the task
// record, and the first browser-state event of the task's activity stream. Both are read with
// the user's token, never following a redirect, on the threads kept for long waits.
#include <thread>

#include <boost/asio/use_awaitable.hpp>

#include "common/http/http.hpp"
#include "common/json/bounded.hpp"
#include "common/text/utf8.hpp"
#include "desktop/automation/state.hpp"
#include "desktop/automation/supervise.hpp"

namespace desktop::automation::agent {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Answers two questions over HTTP before browser control is enabled: whether the agent task is
// running, and which browser run it currently has. use_task_checks installs the two blocking
// readers as steps that run on the wait pool. One polls the task record until it reads running or
// the pending wait is over. The other keeps the activity stream open and passes each finished
// block to current_run_event, which tells "not the event sought" apart from a run and from an
// error. Both take their limits from the single timings object returned here, so a change to it
// must be in place before a check starts.
TaskCheckTimings& task_check_timings() {
    static TaskCheckTimings t;
    return t;
}

namespace {

SkillError err(std::string code, std::string message) { return SkillError::make(std::move(code), std::move(message)); }

// The first half of the credentials is the bearer token. The optional second half is sent as
// X-Canary, and when it is absent the header is left out rather than sent empty.
std::vector<common::http::Header> headers(const Credentials& c) {
    std::vector<common::http::Header> h;
    h.push_back({"Authorization", "Bearer " + c.first});
    if (c.second) h.push_back({"X-Canary", *c.second});
    return h;
}

// Returns a view into the caller's text, so that text must outlive the result. Blank or empty
// input gives an empty view.
std::string_view trim(std::string_view s) {
    // Comparing literal characters keeps the result independent of the locale and well defined for
    // bytes above 0x7f, which isspace must not be given as negative values.
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Blocks its thread until the task runs or a reason to give up appears. An empty success means
// "running". Only a pending task leads to another round; each HTTP, size, parse or identity
// failure ends the wait at once without a retry.
std::expected<void, SkillError> wait_running(std::shared_ptr<Runner> runner, Credentials credentials) {
    common::http::ClientOptions options;
    options.follow_redirects = false;
    options.request_timeout = task_check_timings().task_request;
    common::http::Client client(options);
    // Read once, so that the id placed in the URL is the same one the returned record is compared
    // with on each round.
    const std::string task = runner->snapshot().task_id;
    common::http::Request request;
    request.url = runner->api_origin + "/api/v1/leafgate/tasks/" + task;
    request.headers = headers(credentials);
    auto deadline = Clock::now() + task_check_timings().pending_wait;
    for (;;) {
        // The stop flag is looked at once per round, so a stop that arrives during a request or a
        // pause is noticed when the next round begins.
        if (runner->stop_requested.load()) return std::unexpected(err("cancelled", "Browser enablement was cancelled."));
        std::string body;
        bool too_large = false;
        int status = 0;
        auto response = client.send(
            request,
            [&](std::span<const char> piece) {
                // Tested before appending, so body never grows past kMaxMessageBytes. The flag
                // lets the code below report an oversized answer as such instead of as a failed
                // read.
                if (body.size() + piece.size() > kMaxMessageBytes) {
                    too_large = true;
                    return false;
                }
                body.append(piece.data(), piece.size());
                return true;
            },
            [&](const common::http::Response& head) {
                status = head.status;
                return head.status >= 200 && head.status <= 299;
            });
        // The status is judged before the transfer result because a refused head also stops the
        // transfer, and the status is the better explanation. For example, 401 gives
        // BROWSER_AUTH_EXPIRED, 503 gives BROWSER_CONTROL_UNAVAILABLE, and 404 or an unfollowed
        // 302 gives BROWSER_TASK_UNAVAILABLE. Zero means that no head arrived.
        if (status != 0 && (status < 200 || status > 299)) {
            std::string code = status == 401 ? "BROWSER_AUTH_EXPIRED" : (status >= 500 && status <= 599) ? "BROWSER_CONTROL_UNAVAILABLE"
                                                                                                        : "BROWSER_TASK_UNAVAILABLE";
            return std::unexpected(err(code, "Agent task verification failed (HTTP " + std::to_string(status) + ")."));
        }
        if (too_large) return std::unexpected(err("INVALID_BROWSER_COMMAND", "Agent task response is too large."));
        if (!response) {
            // A nonzero status here was a 2xx, so the head came through and the body failed. With
            // zero there was no answer at all, hence the different message.
            if (status != 0) return std::unexpected(err("BROWSER_CONTROL_UNAVAILABLE", "Cannot read the Agent task."));
            return std::unexpected(err("BROWSER_CONTROL_UNAVAILABLE", "Cannot verify the Agent task."));
        }
        auto record = common::json::parse_bounded(body);
        if (record.is_discarded()) return std::unexpected(err("INVALID_BROWSER_COMMAND", "Invalid Agent task response."));
        // Looks up a field of "data" and returns null when any level is missing or has the wrong
        // type. The checks must precede the brackets, because nlohmann's operator[] inserts a
        // missing key in a mutable object and throws on most other types. The pointer is valid
        // only while this round's record lives.
        auto member = [&](const char* key) -> const json* {
            if (!record.is_object() || !record.contains("data") || !record["data"].is_object() || !record["data"].contains(key))
                return nullptr;
            return &record["data"][key];
        };
        const json* id = member("id");
        const json* type = member("type");
        bool success = record.is_object() && record.contains("success") && record["success"].is_boolean() && record["success"].get<bool>();
        // Comparing JSON values with strings simply yields false for another type, so a numeric id
        // is refused here instead of throwing.
        if (!success || !id || *id != task || !type || *type != "universal_run")
            return std::unexpected(err("BROWSER_TASK_UNAVAILABLE", "Browser control requires an authenticated universal_run task."));
        const json* st = member("status");
        if (st && *st == "running") return {};
        // A task still pending at the deadline falls through to the error below, as does a missing
        // or different status.
        if (st && *st == "pending" && Clock::now() < deadline) {
            std::this_thread::sleep_for(task_check_timings().pending_pause);
            continue;
        }
        return std::unexpected(err("BROWSER_TASK_NOT_RUNNING", "The Agent task is not running; resume it before enabling browser control."));
    }
}

// Blocks until a browser_state event, a failure or the deadline. An empty optional means that the
// stream was accepted but had shown no browser_state event when time ran out, which is not an
// error.
std::expected<std::optional<ObservedRun>, SkillError> read_current_run(std::shared_ptr<Runner> runner, Credentials credentials) {
    auto deadline = Clock::now() + task_check_timings().stream_limit;
    common::http::ClientOptions options;
    options.follow_redirects = false;
    options.connect_timeout = task_check_timings().stream_limit;
    options.low_speed_time = std::chrono::seconds(0);
    common::http::Client client(options);
    const std::string task = runner->snapshot().task_id;
    common::http::Request request;
    request.url = runner->api_origin + "/api/v1/leafgate/tasks/" + task + "/activities/stream?historyLimit=1";
    request.headers = headers(credentials);
    int status = 0;
    std::string pending;
    // The outer optional says whether a body callback has settled the matter. Inside it lies
    // either an error or a run; blocks that hold neither leave it unset and reading goes on.
    std::optional<std::expected<std::optional<ObservedRun>, SkillError>> decided;
    auto on_body = [&](std::span<const char> piece) {
        if (runner->stop_requested.load()) {
            decided = std::unexpected(err("cancelled", "Browser activation was cancelled."));
            return false;
        }
        // The limit applies to the unfinished block plus the new piece, not to the whole stream,
        // since finished blocks are erased below.
        if (pending.size() + piece.size() > kMaxMessageBytes) {
            decided = std::unexpected(err("INVALID_BROWSER_COMMAND", "Browser state exceeds the response limit."));
            return false;
        }
        pending.append(piece.data(), piece.size());
        while (pending.size() >= 2) {
            // Blocks may end in a blank line of either style. "data: a\r\n\r\n" has no "\n\n", so
            // the second search finds end 7 with sep 4, and 11 bytes are erased afterwards.
            std::size_t end = pending.find("\n\n"), sep = 2;
            if (end == std::string::npos && pending.size() >= 4) {
                end = pending.find("\r\n\r\n");
                sep = 4;
            }
            if (end == std::string::npos) break;
            std::string block = pending.substr(0, end);
            // Checked per block and not per piece, because a multi-byte character may be split
            // between two network pieces.
            if (!common::text::valid_utf8(block)) {
                decided = std::unexpected(err("INVALID_BROWSER_COMMAND", "Browser state is not UTF-8."));
                return false;
            }
            auto event = current_run_event(block, task);
            if (!event || *event) {
                decided = std::move(event);
                return false;
            }
            std::size_t from = 0;
            while (from <= block.size()) {
                auto nl = block.find('\n', from);
                std::string_view line(block.data() + from, (nl == std::string::npos ? block.size() : nl) - from);
                // Once the replay is over, a current state should follow shortly, so the wait is
                // cut to the grace period. std::min only shortens it: with 1 s left and a 2 s
                // grace, 1 s remains. trim also drops the "\r" of a CRLF stream.
                if (line.starts_with("event:") && trim(line.substr(6)) == "replay_complete")
                    deadline = std::min(deadline, Clock::now() + task_check_timings().replay_grace);
                if (nl == std::string::npos) break;
                from = nl + 1;
            }
            pending.erase(0, end + sep);
        }
        return true;
    };
    auto on_head = [&](const common::http::Response& head) {
        status = head.status;
        return head.status >= 200 && head.status <= 299;
    };
    // Captures deadline by reference, so the shorter value set while reading the body takes effect
    // on the transfer in progress.
    auto cancelled = [&] { return Clock::now() >= deadline; };
    auto response = client.send(request, on_body, on_head, cancelled);
    // Comes first because a callback that has decided also ends the transfer, and the response
    // would then show only the interruption.
    if (decided) return std::move(*decided);
    if (status != 0 && (status < 200 || status > 299)) {
        std::string code = status == 401 ? "BROWSER_AUTH_EXPIRED" : (status >= 500 && status <= 599) ? "BROWSER_CONTROL_UNAVAILABLE"
                                                                                                    : "RUN_NOT_ACTIVE";
        return std::unexpected(err(code, "Current browser state is unavailable."));
    }
    if (response) return std::unexpected(err("BROWSER_CONTROL_UNAVAILABLE", "The current browser state stream ended."));
    // Tested before the deadline: a server that never sent a head must give an error, not the
    // empty result that means "no event seen in time".
    if (status == 0) return std::unexpected(err("BROWSER_CONTROL_UNAVAILABLE", "Cannot read current browser state."));
    if (Clock::now() >= deadline) return std::optional<ObservedRun>();
    return std::unexpected(err("BROWSER_CONTROL_UNAVAILABLE", "Current browser state was interrupted."));
}

}  // namespace

// Takes one event block without its closing blank line. Returns nothing for any event other than
// browser_state, so the caller reads on; a browser_state event always ends in a run or an error.
// If the event field is repeated, the last one counts.
std::expected<std::optional<ObservedRun>, SkillError> current_run_event(std::string_view block, std::string_view task_id) {
    std::string event;
    std::vector<std::string_view> data;
    std::size_t from = 0;
    while (from < block.size()) {
        auto nl = block.find('\n', from);
        std::string_view line = block.substr(from, (nl == std::string_view::npos ? block.size() : nl) - from);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() >= 6 && line.starts_with("event:")) event = std::string(trim(line.substr(6)));
        else if (line.size() >= 5 && line.starts_with("data:")) {
            auto rest = line.substr(5);
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
            // These views point into block, which therefore has to stay unchanged until they are
            // joined below.
            data.push_back(rest);
        }
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    if (event != "browser_state") return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The event-stream format joins several data lines with a newline, so JSON spread over
        // lines is put back together before parsing.
        if (i) joined += '\n';
        joined += data[i];
    }
    auto snapshot = common::json::parse_bounded(joined);
    if (snapshot.is_discarded()) return std::unexpected(err("INVALID_BROWSER_COMMAND", "Invalid browser state snapshot."));
    // The task is compared before the error and run fields are read, so another task's snapshot
    // can yield neither its run nor its error.
    if (!snapshot.is_object() || !snapshot.contains("taskId") || !snapshot["taskId"].is_string() || snapshot["taskId"] != task_id)
        return std::unexpected(err("INVALID_BROWSER_COMMAND", "Browser state belongs to another task."));
    if (snapshot.contains("error") && !snapshot["error"].is_null())
        return std::unexpected(err("BROWSER_CONTROL_UNAVAILABLE", "Current browser state could not be confirmed."));
    // A runId that is absent, not a string or not a valid reference falls through to
    // RUN_NOT_ACTIVE. client_connected keeps its default unless the snapshot holds a real boolean.
    if (snapshot.contains("runId") && snapshot["runId"].is_string() && valid_file_reference(snapshot["runId"].get_ref<const std::string&>())) {
        ObservedRun run;
        run.run_id = snapshot["runId"].get<std::string>();
        if (snapshot.contains("connection") && snapshot["connection"].is_object() && snapshot["connection"].contains("clientConnected") &&
            snapshot["connection"]["clientConnected"].is_boolean())
            run.client_connected = snapshot["connection"]["clientConnected"].get<bool>();
        return run;
    }
    return std::unexpected(err("RUN_NOT_ACTIVE", "No active browser run is available."));
}

// The installed steps keep a bare pointer to state.waits, so state must outlive each use of steps.
// Runner and credentials move into the offloaded closure, which keeps them alive while the other
// thread works.
void use_task_checks(AttemptSteps& steps, FerruleState& state) {
    // Up to 30 s of polling and 15 s of stream reading: on the waits' own threads.
    WaitPool* pool = &state.waits;
    steps.wait_for_running_task = [pool](std::shared_ptr<Runner> runner, Credentials c) {
        return offload(*pool, [runner = std::move(runner), c = std::move(c)] { return wait_running(runner, c); });
    };
    steps.current_run = [pool](std::shared_ptr<Runner> runner, Credentials c) {
        return offload(*pool, [runner = std::move(runner), c = std::move(c)] { return read_current_run(runner, c); });
    };
}

}  // namespace desktop::automation::agent
