#include "tolva/cli/commands/wait_for_element.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "common/json/writer.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/actions.hpp"
#include "tolva/protocol/tools/navigation.hpp"

namespace tolva::cli::waits {

namespace pt = protocol::tools;
namespace cj = common::json;
namespace bind = business_rpc::bindings;

namespace {

constexpr std::uint32_t min_poll_ms = 16;
constexpr std::uint32_t max_poll_ms = 2000;
constexpr std::uint32_t max_budget_ms = 300000;

pt::ElementState state_of(const std::string& word) {
    if (word == "hidden") return pt::ElementState::Hidden;
    if (word == "attached") return pt::ElementState::Attached;
    if (word == "detached") return pt::ElementState::Detached;
    return pt::ElementState::Visible;
}

std::string tri_state(const std::optional<bool>& v) {
    if (!v) return "unknown";
    return *v ? "true" : "false";
}

void optional_bool(cj::Writer& w, std::string_view key, const std::optional<bool>& v) {
    w.key(key);
    if (v) w.boolean(*v);
    else w.null();
}

void write_to(std::FILE* f, std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), f);
    (void)std::fflush(f);
}

}  // namespace

std::expected<void, CliError> dispatch_wait_for_element(const args::Matches& m, bool json) {
    auto locator = target::resolve_target(m.get<std::string>("target"), m.get<std::string>("ref"), m.get<std::string>("selector"));
    if (!locator) return std::unexpected(CliError(std::move(locator.error())));
    // The parser stores plain integers as 64-bit values.
    std::uint64_t poll_ms = m.get<std::uint64_t>("poll_ms").value_or(100);
    if (poll_ms < min_poll_ms || poll_ms > max_poll_ms)
        return std::unexpected(CliError(ipc_client::local_error("--poll-ms must be in 16..=2000")));
    std::uint32_t timeout_ms = m.get<std::uint32_t>("timeout").value_or(10000);
    if (timeout_ms < 1 || timeout_ms > max_budget_ms)
        return std::unexpected(CliError(ipc_client::local_error("--timeout must be in 1ms..=5m")));

    auto socket = ensure_daemon::daemon_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    std::string state_word = m.get<std::string>("state").value_or("visible");
    pt::WaitForElementParams p;
    p.session_id = m.get<std::string>("session").value_or("");
    p.tab_id = m.get<std::int64_t>("tab_id");
    p.ref = locator->ref;
    p.selector = locator->selector;
    p.state = state_of(state_word);
    p.timeout_ms = timeout_ms;
    p.poll_ms = static_cast<std::uint32_t>(poll_ms);
    auto r = bind::call(bind::wait_for_element, *socket, p, timeout_ms);
    if (!r) return std::unexpected(std::move(r.error()));

    if (json) {
        std::string text;
        cj::Writer w(text, cj::Style::Pretty);
        w.begin_object();
        w.key("tab_id");
        w.signed_integer(r->tab_id);
        if (r->used_ref) {
            w.key("used_ref");
            w.string(*r->used_ref);
        }
        if (r->used_selector) {
            w.key("used_selector");
            w.string(*r->used_selector);
        }
        w.key("satisfied");
        w.boolean(r->satisfied);
        optional_bool(w, "attached", r->attached);
        optional_bool(w, "visible", r->visible);
        w.key("elapsed_ms");
        w.unsigned_integer(r->elapsed_ms);
        dialogs::write_dialogs_json(w, r->dialogs);
        w.end_object();
        text.push_back('\n');
        write_to(stdout, text);
        return {};
    }
    // The resolved target comes from the page; on a terminal its control characters are replaced.
    auto label = [&](std::FILE* f) {
        return output::page_text(interaction::target_label(r->used_ref, r->used_selector), ::isatty(::fileno(f)) == 1);
    };
    write_to(stdout, fmt::format("wait-for-element ok tab={} target={} state={} satisfied={} attached={} visible={} elapsed_ms={}\n",
                                 r->tab_id, label(stdout), state_word, r->satisfied, tri_state(r->attached),
                                 tri_state(r->visible), r->elapsed_ms));
    if (!r->satisfied)
        write_to(stderr, fmt::format("warning: {} did not become {} within {}ms (attached={}, visible={})\n", label(stderr),
                                     state_word, timeout_ms, tri_state(r->attached), tri_state(r->visible)));
    dialogs::print_dialog_summaries(r->dialogs);
    return {};
}

}  // namespace tolva::cli::waits
