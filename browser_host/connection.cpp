/*
 * Finds running hosts and sends them requests, with a time limit on each network step. available
 * turns discovery records into live clients by connecting to each one and asking for
 * "bridge.info"; the profile lists are built from its result, and retry_discovery repeats such a
 * search until something answers or time runs out. Transport errors, time-outs and errors sent by
 * the extension all end as a CodedError. The last functions work on data already fetched and do no
 * I/O.
 */
#include "browser_host/connection.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "browser_host/asio_util.hpp"
#include "browser_host/discovery.hpp"
#include "common/async/on_strand.hpp"

namespace bridge {

namespace asio = boost::asio;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

// Joins context and cause, as in "Cannot communicate with the Quillary extension: timed out".
// raw_os_error stays empty when the IoError carries 0.
CodedError io_failure(std::string code, std::string_view context, const IoError& error) {
    CodedError out{std::move(code), std::string(context) + ": " + error.message, std::nullopt};
    if (error.os_error != 0) out.raw_os_error = error.os_error;
    return out;
}

constexpr std::string_view kCannotCommunicate = "Cannot communicate with the Quillary extension";

// discover() blocks on the file system. Wrapped in a coroutine, it does not start until awaited,
// and then runs on the executor it is given.
asio::awaitable<std::expected<std::vector<Bridge>, IoError>> discover_task() { co_return discover(); }

// An empty optional means that the limit passed first. A failure of the operation itself arrives
// inside T, so callers have two levels to check.
template <class T>
asio::awaitable<std::optional<T>> race_limit(asio::awaitable<T> op, std::chrono::milliseconds limit) {
    auto outcome = co_await (std::move(op) || sleep_for(limit));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

// The operation against its limit, on a strand of its own with everything below it: callers run
// it on the application's multi-threaded runtime, where the side of a race that ends first would
// cancel the other from its own thread, and Asio's cancellation slots are not safe to touch from
// two threads at once (a browser discovery crashed so, about once in a hundred runs).
template <class T>
asio::awaitable<std::optional<T>> with_limit(asio::awaitable<T> op, std::chrono::milliseconds limit) {
    co_return co_await common::async::on_own_strand(race_limit(std::move(op), limit));
}

// The clients in `found` are destroyed on return, which closes their connections.
asio::awaitable<std::expected<json, CodedError>> profile_summaries(asio::any_io_executor blocking,
                                                                   connection::Limits limits) {
    auto found = co_await connection::available(blocking, limits);
    if (!found) co_return std::unexpected(found.error());
    // Starting from array() makes "no hosts" an empty array instead of null.
    json out = json::array();
    for (const auto& entry : *found)
        out.push_back({{"profileId", entry.bridge.profileId},
                       {"browserName", entry.bridge.browserName},
                       {"extensionVersion", entry.bridge.extensionVersion}});
    co_return out;
}

}  // namespace

namespace connection {

// Two limits apply. With the defaults the outer one (25 s or 12 s) ends before the client's own 35
// s, so a silent host gives "bridge_timeout"; were the client's limit the shorter, the same
// silence would be reported as "bridge_unavailable". After either time-out the client is closed
// and cannot be used again.
asio::awaitable<std::expected<json, CodedError>> request(Client& client, std::string method, json params, Limits limits) {
    // Chosen before `method` is moved into the call below.
    const auto limit = method == "browser.connect" ? limits.connect_request : limits.other_request;
    auto outcome = co_await with_limit(Client::request(client, std::move(method), std::move(params)), limit);
    if (!outcome) co_return std::unexpected(CodedError{"bridge_timeout", "Quillary extension did not respond.", std::nullopt});
    auto& reply = *outcome;
    if (!reply) co_return std::unexpected(io_failure("bridge_unavailable", kCannotCommunicate, reply.error()));
    if (auto error = reply->find("error"); error != reply->end()) {
        // Code and message are replaced independently: an error of {"code": "denied"} keeps the
        // default sentence, and one that is not an object keeps both defaults. The client stays
        // connected, since the reply itself was well formed.
        CodedError out{"extension_error", "Quillary extension rejected the connection.", std::nullopt};
        if (error->is_object()) {
            if (auto code = error->find("code"); code != error->end() && code->is_string()) out.code = code->get<std::string>();
            if (auto msg = error->find("message"); msg != error->end() && msg->is_string())
                out.message = msg->get<std::string>();
        }
        co_return std::unexpected(std::move(out));
    }
    auto result = reply->find("result");
    // Client::request accepts only replies with exactly one of "error" and "result", so this is
    // reached only if that check changes.
    if (result == reply->end()) co_return std::unexpected(CodedError{"invalid_output", "Invalid Native Host reply.", std::nullopt});
    co_return *result;
}

// Hosts are probed one after another. With the default limits a silent one can cost 500 ms to
// connect and 500 ms to answer, so four of them can take about 4 s of the 5 s that
// environment_profiles allows by default.
asio::awaitable<std::expected<std::vector<Available>, CodedError>> available(asio::any_io_executor blocking, Limits limits) {
    std::expected<std::vector<Bridge>, IoError> records;
    // An exception from the discovery task becomes a coded error, so callers have one form of
    // failure to handle.
    try {
        records = co_await common::async::on_new_strand(blocking, discover_task());
    } catch (...) {
        co_return std::unexpected(CodedError{"bridge_unavailable", "Cannot inspect browser connections.", std::nullopt});
    }
    if (!records) co_return std::unexpected(io_failure("bridge_unavailable", kCannotCommunicate, records.error()));
    std::vector<Available> kept;
    for (auto& record : *records) {
        ClientLimits client_limits = limits.client;
        // The record is copied into connect, since it is compared with the answer and moved into
        // the result further down.
        auto connected = co_await with_limit(Client::connect(record, client_limits), limits.probe_connect);
        // A host that fails or is too slow is left out; it does not fail the whole search.
        if (!connected || !*connected) continue;
        Client client = std::move(**connected);
        auto info = co_await with_limit(Client::request(client, "bridge.info", json::object()), limits.probe_info);
        if (!info || !*info) continue;
        const json& reply = **info;
        auto result = reply.find("result");
        if (result == reply.end() || !result->is_object()) continue;
        auto profile = result->find("profileId");
        auto host = result->find("hostId");
        // The answer must name the same profile and host as the file. A port number alone does not
        // prove who is listening, because another process may have taken it since the file was
        // written.
        if (profile == result->end() || !profile->is_string() || *profile != record.profileId) continue;
        if (host == result->end() || !host->is_string() || *host != record.hostId) continue;
        // The connection that answered is handed over open, ready for the caller's first request.
        kept.push_back(Available{std::move(record), std::move(client)});
    }
    co_return kept;
}

asio::awaitable<std::expected<json, CodedError>> profiles(asio::any_io_executor blocking, Limits limits) {
    auto found = co_await available(blocking, limits);
    if (!found) co_return std::unexpected(found.error());
    json out = json::array();
    for (const auto& entry : *found)
        out.push_back({{"instance_id", entry.bridge.profileId},
                       {"profile_id", entry.bridge.profileId},
                       {"connected", true},
                       {"browser_name", entry.bridge.browserName},
                       {"browser_version", entry.bridge.extensionVersion}});
    co_return out;
}

}  // namespace connection

// Only an empty array leads to another attempt; an error ends the search at once. `complete`
// starts as true and is cleared in one place, so an empty result with `complete` true means that
// the attempts ran properly and found nothing.
asio::awaitable<json> retry_discovery(std::chrono::milliseconds total, std::chrono::milliseconds pause,
                                      std::function<asio::awaitable<std::expected<json, CodedError>>()> attempt, bool* complete) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + total;
    if (complete) *complete = true;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The attempt gets all the time that is left. The clamp matters when the deadline has
        // already passed, which would make the difference negative.
        auto outcome = co_await with_limit(attempt(), std::max(left, std::chrono::milliseconds(0)));
        if (!outcome || !*outcome) {
            if (complete) *complete = false;
            co_return json::array();
        }
        if (!(*outcome)->empty()) co_return std::move(**outcome);
        auto now = Clock::now();
        if (now >= deadline) co_return json::array();
        // The pause never runs past the deadline: with 200 ms left, a 500 ms pause is cut to 200
        // ms, and the check below then ends the search instead of starting an attempt with no
        // time.
        co_await sleep_for(std::min<Clock::duration>(pause, deadline - now));
        if (Clock::now() >= deadline) co_return json::array();
    }
}

namespace {

asio::awaitable<std::expected<json, CodedError>> summaries_attempt(asio::any_io_executor blocking,
                                                                   connection::Limits limits) {
    co_return co_await profile_summaries(blocking, limits);
}

}  // namespace

asio::awaitable<json> environment_profiles(asio::any_io_executor blocking, std::chrono::milliseconds total,
                                           std::chrono::milliseconds pause, connection::Limits limits, bool* complete) {
    // Each retry needs a fresh awaitable, so a callable is passed, not a coroutine.
    // summaries_attempt takes its arguments by value, which keeps them alive in its own frame.
    std::function<asio::awaitable<std::expected<json, CodedError>>()> attempt =
        std::bind(summaries_attempt, blocking, limits);
    co_return co_await retry_discovery(total, pause, std::move(attempt), complete);
}

// Time-outs are looked for first and win over "no_browser_connected". Without an object in
// `details`, only `code` counts.
std::string browser_probe_code(std::string_view code, const json* details) {
    bool timed_out = code == "timeout";
    if (details != nullptr && details->is_object()) {
        auto dcode = details->find("code");
        if (dcode != details->end() && dcode->is_string() && *dcode == "timeout") timed_out = true;
        // The message is read only when "code" is present and null and the exit code is 2; a
        // missing "code" does not qualify. For example, "ensure daemon is running: query existing
        // daemon status: IPC read timed out: x" loses its prefix, then matches and gives
        // "bridge_timeout".
        if (!timed_out && dcode != details->end() && dcode->is_null()) {
            auto exit_code = details->find("exit_code");
            auto message = details->find("message");
            if (exit_code != details->end() && exit_code->is_number_integer() && *exit_code == 2 &&
                message != details->end() && message->is_string()) {
                std::string_view text = message->get_ref<const std::string&>();
                constexpr std::string_view prefix = "ensure daemon is running: query existing daemon status: ";
                if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
                if (text.starts_with("IPC read timed out:") || text.starts_with("IPC write timed out:")) timed_out = true;
            }
        }
        if (timed_out) return "bridge_timeout";
        if (dcode != details->end() && dcode->is_string() && *dcode == "no_browser_connected") return "bridge_disconnected";
    }
    if (timed_out) return "bridge_timeout";
    return std::string(code);
}

// Without a request every profile matches, so the choice succeeds only if there is exactly one.
// For {"a", "b"}, asking for "b" gives 1, asking for nothing is ambiguous, and asking for "c"
// reports no browser. An id listed twice is ambiguous even when requested.
std::expected<std::size_t, CodedError> selected_index(const std::vector<std::string>& profile_ids,
                                                      const std::optional<std::string>& requested) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < profile_ids.size(); ++i)
        if (!requested || profile_ids[i] == *requested) positions.push_back(i);
    if (positions.empty())
        return std::unexpected(CodedError{"browser_unavailable",
                                          "Open a browser with the Quillary extension enabled. If just installed, reload "
                                          "the extension once or wait for its Native Host retry.",
                                          std::nullopt});
    if (positions.size() > 1)
        return std::unexpected(CodedError{"browser_selection_required",
                                          "Multiple browser profiles are available. Discover browsers and select one "
                                          "explicitly.",
                                          std::nullopt});
    return positions.front();
}

// The first entry with this device id decides. If its "browser_id" is missing, empty or not a
// string, the result is none, even if a later entry repeats the device.
std::optional<std::string> granted_browser(const json& devices, std::string_view device_id) {
    if (!devices.is_array()) return std::nullopt;
    for (const auto& device : devices) {
        if (!device.is_object()) continue;
        auto id = device.find("device_id");
        if (id == device.end() || !id->is_string() || *id != device_id) continue;
        auto browser = device.find("browser_id");
        if (browser != device.end() && browser->is_string() && !browser->get_ref<const std::string&>().empty())
            return browser->get<std::string>();
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace bridge
