#include "tolva/cli/commands/browsers.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/actions.hpp"
#include "tolva/cli/commands/status.hpp"
#include "tolva/ipc_client/client.hpp"

namespace tolva::cli::browsers {

namespace pt = protocol::tools;
namespace cj = common::json;

std::expected<std::vector<pt::BrowserStatusEntry>, CliError> list_browsers_raw(const std::string& socket,
                                                                              std::optional<std::uint64_t> wait_ms,
                                                                              std::chrono::milliseconds limit) {
    auto conn = ensure_daemon::connect_for_call(socket);
    if (!conn) return std::unexpected(CliError(std::move(conn.error())));
    pt::BrowserListParams params;
    params.wait_for_browser_ms = wait_ms;
    // An empty object, never null, when no wait is asked for.
    auto r = ipc_client::ipc_call_fresh_id<pt::BrowserListResult>(*conn, protocol::Method::BrowserList,
                                                                 cj::to_value(params), ipc_client::Limits(limit));
    if (!r) {
        if (const auto* rpc = r.error().rpc()) return std::unexpected(CliError(*rpc));
        return std::unexpected(CliError(*r.error().local()));
    }
    return std::move(r->browsers);
}

std::vector<pt::BrowserStatusEntry> browsers_from_error_data(const std::optional<nlohmann::json>& data) {
    std::vector<pt::BrowserStatusEntry> out;
    if (!data || !data->is_object()) return out;
    auto it = data->find("browsers");
    if (it == data->end() || !it->is_array()) return out;
    for (const auto& e : *it)
        if (auto b = cj::from_value<pt::BrowserStatusEntry>(e)) out.push_back(std::move(*b));
    return out;
}

namespace {

// Left-aligned columns padded to their widest cell (never narrower than the header); the last
// column is not padded.
std::string table(const std::vector<std::vector<std::string>>& rows, std::string_view indent) {
    std::vector<std::size_t> width(rows.front().size(), 0);
    for (const auto& r : rows)
        for (std::size_t i = 0; i + 1 < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
    std::string out;
    for (const auto& r : rows) {
        out += indent;
        for (std::size_t i = 0; i + 1 < r.size(); ++i) {
            out += r[i];
            out.append(width[i] - r[i].size() + 2, ' ');
        }
        out += r.back();
        out += '\n';
    }
    return out;
}

}  // namespace

std::string connected_browser_table(const std::vector<pt::BrowserStatusEntry>& list, bool terminal) {
    auto shown = [&](const std::string& t) { return output::page_text(t, terminal); };
    std::vector<std::vector<std::string>> rows{{"INSTANCE", "BROWSER", "LABEL", "SESSIONS"}};
    for (const auto& b : list)
        rows.push_back({shown(b.instance_id), shown(b.browser_name + " " + b.browser_version),
                        b.label.empty() ? std::string("-") : shown(b.label), std::to_string(b.session_count)});
    return table(rows, "  ");
}

std::string browsers_table(const std::vector<pt::BrowserStatusEntry>& list, bool terminal) {
    auto shown = [&](const std::string& t) { return output::page_text(t, terminal); };
    std::vector<std::vector<std::string>> rows{{"INSTANCE", "BROWSER", "EXT", "LABEL", "SESSIONS"}};
    for (const auto& b : list)
        rows.push_back({shown(b.instance_id), shown(b.browser_name + " " + b.browser_version), shown(b.extension_version),
                        b.label.empty() ? std::string("-") : shown(b.label), std::to_string(b.session_count)});
    std::string out = table(rows, "");
    for (const auto& b : list)
        if (b.unresponsive) out += fmt::format("{} is connected, but the extension is not responding\n", shown(b.instance_id));
    return out;
}

std::expected<void, CliError> dispatch(bool json) {
    auto socket = ensure_daemon::daemon_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    auto wait = browser_wait_from_env(env_browser_wait).value_or(std::chrono::milliseconds(5000));
    std::optional<std::uint64_t> wait_ms;
    auto limit = std::chrono::milliseconds(5000);
    if (wait.count() > 0) {
        wait_ms = static_cast<std::uint64_t>(wait.count());
        limit = wait + std::chrono::milliseconds(2000);
    }
    auto list = list_browsers_raw(*socket, wait_ms, limit);
    if (!list) return std::unexpected(std::move(list.error()));
    std::string out;
    if (json) {
        std::string text;
        cj::Writer w(text, cj::Style::Pretty);
        cj::write_any(w, *list);
        out = text + "\n";
    } else if (list->empty()) {
        out = "(no browsers connected)\n";
    } else {
        out = browsers_table(*list, ::isatty(STDOUT_FILENO) == 1);
    }
    (void)std::fwrite(out.data(), 1, out.size(), stdout);
    (void)std::fflush(stdout);
    return {};
}

}  // namespace tolva::cli::browsers
