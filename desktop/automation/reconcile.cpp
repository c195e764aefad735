#include "desktop/automation/reconcile.hpp"


#include "common/http/http.hpp"
#include "desktop/automation/agent.hpp"
#include "desktop/automation/state.hpp"
#include "desktop/automation/upload.hpp"

namespace desktop::automation::agent {

namespace asio = boost::asio;
namespace http = common::http;
using nlohmann::json;

bool same_json(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() != b.is_number_float()) return false;
        if (a.is_number_float()) return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const json& u = a.is_number_unsigned() ? a : b;
            const json& s = a.is_number_unsigned() ? b : a;
            return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_json(*it, *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

namespace {

struct Entry {
    std::string call_id, run_id, connection_id;
    json result;
};

bool confirms(const json& data, const Entry& e) {
    if (!data.is_object()) return false;
    auto text_is = [&](const char* key, const std::string& want) {
        auto it = data.find(key);
        return it != data.end() && it->is_string() && it->get_ref<const std::string&>() == want;
    };
    auto result = data.find("result");
    return text_is("callId", e.call_id) && text_is("runId", e.run_id) && result != data.end() && same_json(*result, e.result);
}

}  // namespace

void reconcile_results_blocking(Runner& runner, const std::string& access_token, const std::optional<std::string>& canary,
                                std::shared_ptr<const std::atomic<bool>> stop) {
    auto stopped = [stop] { return stop && stop->load(); };
    std::vector<Entry> entries;
    {
        std::lock_guard lock(runner.results_mutex);
        for (const auto& [id, p] : runner.pending_results) entries.push_back(Entry{id, p.run_id, p.connection_id, p.result});
    }
    if (entries.empty()) return;
    http::ClientOptions options;
    options.follow_redirects = false;
    options.request_timeout = std::chrono::seconds(5);
    http::Client client(options);
    for (const auto& e : entries) {
        if (stopped()) return;
        std::string task;
        {
            std::lock_guard lock(runner.status_mutex);
            task = runner.status.task_id;
        }
        http::Request request;
        request.url = runner.api_origin + "/api/v1/leafgate/tasks/" + task + "/browser-control/calls/" + e.call_id;
        request.headers.push_back({"Authorization", "Bearer " + access_token});
        if (canary) request.headers.push_back({"X-Canary", *canary});
        std::string body;
        bool too_big = false;
        auto sent = client.send(request, [&](std::span<const char> piece) {
            if (body.size() + piece.size() > workspace_upload::kBodyLimit) {
                too_big = true;
                return false;
            }
            body.append(piece.data(), piece.size());
            return true;
        }, {}, stopped);
        if (!sent || too_big) continue;
        auto data = workspace_upload::successful_data(sent->status, body);
        if (!data || !confirms(*data, e)) continue;
        runner.release_confirmed(e.call_id, e.connection_id, e.result);
    }
}

asio::awaitable<void> reconcile_results(FerruleState& state, std::shared_ptr<Runner> runner, std::string access_token,
                                        std::optional<std::string> canary, std::shared_ptr<const std::atomic<bool>> stop) {
    // Up to 5 s a result: on the waits' own threads, never the short file work's.
    return offload(state.waits, [runner = std::move(runner), token = std::move(access_token), canary = std::move(canary),
                                   stop = std::move(stop)] { reconcile_results_blocking(*runner, token, canary, stop); });
}

}  // namespace desktop::automation::agent
