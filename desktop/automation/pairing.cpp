#include "desktop/automation/pairing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/random/random.hpp"
#include "desktop/automation/daemon.hpp"
#include "desktop/automation/on_strand.hpp"
#include "desktop/automation/sessions.hpp"
#include "common/url/url.hpp"

namespace desktop::automation {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::seconds;

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

SkillError cancelled() { return SkillError::make("cancelled", "Browser connection was cancelled."); }

bool online(const nlohmann::json& list, const std::string& browser_id) {
    if (!list.is_array()) return false;
    for (const auto& b : list)
        if (key_is(b, "instance_id", browser_id) && !(b.contains("unresponsive") && b["unresponsive"] == true)) return true;
    return false;
}

// The origin's ASCII serialisation must be the text itself.
bool exact_origin(std::string_view text) {
    auto u = common::url::parse(text);
    if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
    return u->origin() == text;
}

nlohmann::json without_ttl(nlohmann::json lease) {
    lease.erase("ttlMs");
    return lease;
}

// Returns once the task is aborted; TaskHandle::abort sets the flag, then cancels the timer on
// the task's strand, so a wait begun after a clear check is always woken.
asio::awaitable<void> until_aborted(std::shared_ptr<std::atomic<bool>> aborted, std::shared_ptr<asio::steady_timer> timer) {
    while (!aborted->load()) {
        timer->expires_at(asio::steady_timer::time_point::max());
        (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> keepalive(std::shared_ptr<SharedClient> client, nlohmann::json lease,
                                std::shared_ptr<std::atomic<bool>> ready, std::shared_ptr<std::atomic<bool>> aborted,
                                std::shared_ptr<asio::steady_timer> timer) {
    for (;;) {
        timer->expires_after(timings().lease_period);
        (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (aborted->load()) co_return;
        auto guard = co_await client->lock.lock();
        if (aborted->load()) co_return;
        // Finishing the connection abandons a renewal in flight: the request is dropped, which
        // closes the bridge connection, and the finishing request then fails at once.
        auto renewal = co_await (bridge::connection::request(client->client, "browser.renew", lease) ||
                                 until_aborted(aborted, timer));
        guard.release();
        if (aborted->load() || renewal.index() != 0) co_return;
        auto& renewed = std::get<0>(renewal);
        if (renewed) continue;
        ready->exchange(false);
        // Finishing may have come while the lock was free: an aborted task sends nothing more,
        // and a finish that comes during the suspend abandons it as it does a renewal.
        auto g2 = co_await client->lock.lock();
        if (aborted->load()) co_return;
        (void)co_await (bridge::connection::request(client->client, "browser.suspend", without_ttl(lease)) ||
                        until_aborted(aborted, timer));
        co_return;
    }
}

}  // namespace

SkillError from_bridge(const bridge::CodedError& e) {
    SkillError s = SkillError::make(e.code, e.message);
    s.raw_os_error = e.raw_os_error;
    return s;
}

SkillError browser_probe_error(SkillError e) {
    const nlohmann::json* details = e.details ? &*e.details : nullptr;
    if (e.code == "timeout") {
        e.code = "bridge_timeout";
        return e;
    }
    e.code = bridge::browser_probe_code(e.code, details);
    return e;
}

asio::awaitable<void> finish_connection(Connection c, std::string method) {
    if (c.ready) c.ready->store(false);
    c.keepalive.abort();
    auto client = c.client;
    if (client) {
        auto guard = co_await client->lock.lock();
        bridge::connection::Limits limits;
        (void)co_await bridge::connection::request(client->client, method, without_ttl(c.lease), limits);
    }
}

namespace {

struct PairingCtx {
    FerruleState* state;
    Runtime* rt;
    Paths paths;
    std::string account, origin;
    std::optional<std::string> profile;
    Cancel cancel;
};

// What a pairing made. Only a pairing that won the race against its time limit hands it to the
// runtime: one the limit has ended can still finish its last step (the cancellation found no
// wait to end), and what it made is then dropped, the bridge connection with it, which lets the
// extension go.
struct Paired {
    std::string profile_id;
    std::string browser_id;
    nlohmann::json lease;
    bridge::Client client;
};

asio::awaitable<std::expected<Paired, SkillError>> pairing(PairingCtx c) {
    Runtime& rt = *c.rt;
    auto is_cancelled = [&] { return c.cancel && c.cancel->cancelled(); };
    auto window_end = std::chrono::steady_clock::now() + timings().host_window;
    std::vector<bridge::connection::Available> hosts;
    for (;;) {
        if (is_cancelled()) co_return std::unexpected(cancelled());
        auto found = co_await bridge::connection::available(c.state->blocking.get_executor());
        if (!found) co_return std::unexpected(from_bridge(found.error()));
        hosts = std::move(*found);
        if (!hosts.empty() || std::chrono::steady_clock::now() >= window_end) break;
        co_await pause(timings().host_pause);
    }
    std::vector<std::string> ids;
    for (const auto& h : hosts) ids.push_back(h.bridge.profileId);
    auto index = bridge::selected_index(ids, c.profile);
    if (!index) {
        std::string joined;
        for (std::size_t i = 0; i < ids.size(); ++i) joined += (i ? "," : "") + ids[i];
        write_backend_log_line(fmt::format("[ferrule] profile selection failed code={} requested={} online=[{}]",
                                           index.error().code, c.profile.value_or("-"), joined));
        co_return std::unexpected(from_bridge(index.error()));
    }
    bridge::Bridge chosen = hosts[*index].bridge;
    bridge::Client client = std::move(hosts[*index].client);
    hosts.clear();
    if (is_cancelled()) co_return std::unexpected(cancelled());
    if (!rt.daemon) {
        std::optional<SkillError> last;
        for (int attempt = 0; attempt < 3; ++attempt) {
            boost::system::error_code ec;
            std::uint16_t port = 0;
            {
                asio::ip::tcp::acceptor a(co_await asio::this_coro::executor);
                asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
                a.open(ep.protocol(), ec);
                if (!ec) a.bind(ep, ec);
                if (!ec) port = a.local_endpoint(ec).port();
            }
            if (ec)
                co_return std::unexpected(SkillError::io("bridge_unavailable", "Cannot communicate with the Quillary extension",
                                                         std::error_code(ec.value(), std::system_category())));
            auto r = co_await connect_at(rt, c.paths, port, true, c.cancel);
            if (r) {
                last.reset();
                break;
            }
            last = r.error();
            if (r.error().code != "port_unavailable") break;
        }
        if (last) co_return std::unexpected(*last);
    } else {
        if (auto r = co_await revoke_grants(c.paths, c.cancel); !r) co_return std::unexpected(r.error());
    }
    auto pair = co_await run_process(command(c.paths, words("daemon", "pair")), seconds(5), c.cancel);
    if (!pair) co_return std::unexpected(pair.error());
    if (!pair->exited() || pair->code() != 0) co_return std::unexpected(process_error(*pair));
    if (!valid_utf8(pair->stdout_bytes)) co_return std::unexpected(SkillError::make("invalid_output", "Invalid local pairing reply."));
    std::string link = pair->stdout_bytes;
    link.erase(0, link.find_first_not_of(" \t\n\r\f\v"));
    link.erase(link.find_last_not_of(" \t\n\r\f\v") + 1);
    nlohmann::json lease = {{"ownerId", common::random::uuid_v4()},
                            {"accountId", c.account},
                            {"profileId", chosen.profileId},
                            {"ttlMs", 90000}};
    nlohmann::json params = lease;
    params["apiOrigin"] = c.origin;
    params["pairingUrl"] = link;
    if (is_cancelled()) co_return std::unexpected(cancelled());
    auto watch = [](Cancel cancel) -> asio::awaitable<void> {
        for (;;) {
            if (cancel && cancel->cancelled()) co_return;
            co_await pause(std::chrono::milliseconds(100));
        }
    };
    auto connected = co_await (bridge::connection::request(client, "browser.connect", params) || watch(c.cancel));
    if (connected.index() == 1) co_return std::unexpected(cancelled());
    auto& reply = std::get<0>(connected);
    if (!reply) co_return std::unexpected(from_bridge(reply.error()));
    std::string device;
    if (reply->is_object() && reply->contains("deviceId") && (*reply)["deviceId"].is_string()) device = (*reply)["deviceId"];
    bool hex = device.size() == 32 && std::all_of(device.begin(), device.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
    if (!hex) co_return std::unexpected(SkillError::make("invalid_output", "Extension did not return its paired device ID."));
    auto devices = co_await tolva_json(c.paths, words("daemon", "devices"), seconds(3), c.cancel);
    if (!devices) co_return std::unexpected(browser_probe_error(devices.error()));
    auto granted = bridge::granted_browser(*devices, device);
    if (!granted) co_return std::unexpected(SkillError::make("browser_mismatch", "The extension grant does not belong to this daemon."));
    for (;;) {
        if (is_cancelled()) co_return std::unexpected(cancelled());
        if (auto r = rt.reap_daemon(); !r) co_return std::unexpected(r.error());
        if (!rt.daemon) co_return std::unexpected(SkillError::make("not_connected", "Connect the packaged Ferrule runtime first."));
        auto list = co_await tolva_json(c.paths, words("browsers"), seconds(3), c.cancel);
        if (!list) co_return std::unexpected(browser_probe_error(list.error()));
        if (online(*list, *granted)) break;
        co_await pause(timings().browser_pause);
    }
    if (auto& hook = pairing_last_step_hook()) co_await hook();
    Paired paired;
    paired.profile_id = chosen.profileId;
    paired.browser_id = *granted;
    paired.lease = std::move(lease);
    paired.client = std::move(client);
    co_return std::move(paired);
}

// The runtime takes the connection of a pairing that won its race and keeps it alive from now on.
nlohmann::json take_pairing(Runtime& rt, Paired paired, const std::string& account, const std::string& origin,
                            const asio::any_io_executor& executor) {
    auto shared = std::make_shared<SharedClient>();
    shared->client = std::move(paired.client);
    Connection conn;
    conn.profile_id = paired.profile_id;
    conn.browser_id = paired.browser_id;
    conn.account_id = account;
    conn.api_origin = origin;
    conn.lease = paired.lease;
    conn.client = shared;
    conn.ready = std::make_shared<std::atomic<bool>>(true);
    // The keep-alive and the cancel that aborting posts to its timer share one strand: the io
    // context runs on several threads, and a timer is not safe to touch from two at once.
    auto ex = asio::make_strand(executor);
    conn.keepalive.timer = std::make_shared<asio::steady_timer>(ex);
    asio::co_spawn(ex, keepalive(shared, paired.lease, conn.ready, conn.keepalive.aborted, conn.keepalive.timer), asio::detached);
    rt.connection = std::move(conn);
    rt.recovery = Recovery::make(account, origin, paired.profile_id);
    return nlohmann::json{{"profile_id", paired.profile_id}, {"browser_id", paired.browser_id}, {"connected", true}};
}

// The pairing against its time limit. Run on a strand of its own: the limit cancels the pairing
// from the thread its timer ran on, and everything the pairing waits for then runs on the same
// strand as that cancellation.
asio::awaitable<std::optional<std::expected<Paired, SkillError>>> pairing_within(PairingCtx c, std::chrono::milliseconds limit) {
    auto outcome = co_await (pairing(std::move(c)) || pause(limit));
    if (outcome.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(outcome));
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, SkillError>> auto_connect(FerruleState& state, Runtime& rt, Paths paths,
                                                                        std::string account, std::string origin,
                                                                        std::optional<std::string> profile, Cancel cancel) {
    if (account.empty() || account.size() > 128 || has_control_char(account))
        co_return std::unexpected(SkillError::make("login_required", "Sign in to Quillary before connecting the extension."));
    if (!exact_origin(origin)) co_return std::unexpected(SkillError::make("invalid_input", "Invalid Quillary API origin."));
    if (auto r = rt.reap_daemon(); !r) co_return std::unexpected(r.error());
    if (rt.recovery && !rt.recovery->matches(account, origin, profile))
        co_return std::unexpected(SkillError::make("browser_busy", "Disconnect before switching account or browser profile."));
    if (rt.connection) {
        auto& conn = *rt.connection;
        if (conn.account_id != account || conn.api_origin != origin || (profile && *profile != conn.profile_id))
            co_return std::unexpected(SkillError::make("browser_busy", "Disconnect the current browser before switching account or profile."));
        auto list = co_await tolva_json(paths, words("browsers"), seconds(3), cancel);
        if (!list) co_return std::unexpected(browser_probe_error(list.error()));
        if (conn.ready && conn.ready->load() && online(*list, conn.browser_id))
            co_return nlohmann::json{{"profile_id", conn.profile_id}, {"browser_id", conn.browser_id}, {"connected", true}};
        Connection stale = std::move(*rt.connection);
        rt.connection.reset();
        co_await suspend_connection(std::move(stale));
    }
    if ((!rt.sessions.empty() && !rt.recovery) || (rt.daemon && !rt.daemon->server))
        co_return std::unexpected(SkillError::make("mode_conflict", "Disconnect the manual runtime before connecting Quillary."));
    PairingCtx ctx;
    ctx.state = &state;
    ctx.rt = &rt;
    ctx.paths = paths;
    ctx.account = account;
    ctx.origin = origin;
    ctx.profile = profile;
    ctx.cancel = cancel;
    auto outcome = co_await on_own_strand(pairing_within(std::move(ctx), timings().pairing_limit));
    if (outcome && *outcome) {
        auto executor = co_await asio::this_coro::executor;
        co_return take_pairing(rt, std::move(**outcome), account, origin, executor);
    }
    std::expected<nlohmann::json, SkillError> result =
        outcome ? std::unexpected(std::move(outcome->error()))
                : std::unexpected(SkillError::make("connection_timeout", "Quillary browser connection timed out after 45 seconds."));
    if (auto k = co_await kill_daemon(rt); !k) co_return std::unexpected(k.error());
    co_return result;
}

}  // namespace desktop::automation
