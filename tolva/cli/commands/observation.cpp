#include "tolva/cli/commands/observation.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/actions.hpp"
#include "tolva/protocol/tools/snapshot.hpp"

namespace tolva::cli::observation {

namespace pt = protocol::tools;
namespace cj = common::json;
namespace bind = business_rpc::bindings;

namespace {

void write_to(std::FILE* f, std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), f);
    (void)std::fflush(f);
}

std::optional<std::uint32_t> u32_option(const args::Matches& m, std::string_view id) {
    auto v = m.get<std::uint64_t>(id);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// The page's text on standard output, or the placeholder when the page gave none. On a
// terminal the page cannot drive it: control characters other than line feed and tab are
// replaced (output::page_text); into a pipe or a file the text stays byte for byte.
void print_page_text(const std::string& text, std::string_view placeholder) {
    if (text.empty()) {
        write_to(stdout, fmt::format("{}\n", placeholder));
        return;
    }
    write_to(stdout, output::page_text(text, ::isatty(STDOUT_FILENO) == 1) + "\n");
}

void write_common_json(cj::Writer& w, const std::string& text, std::uint32_t ref_count, std::int64_t tab_id, bool truncated,
                       const std::vector<pt::JavaScriptDialogInfo>& dialogs) {
    w.key("text");
    w.string(text);
    w.key("ref_count");
    w.unsigned_integer(ref_count);
    w.key("tab_id");
    w.signed_integer(tab_id);
    w.key("truncated");
    w.boolean(truncated);
    dialogs::write_dialogs_json(w, dialogs);
}

}  // namespace

std::expected<void, CliError> snapshot(const args::Matches& m, bool json) {
    auto socket = ensure_daemon::daemon_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    pt::SnapshotParams p;
    p.session_id = m.get<std::string>("session").value_or("");
    p.tab_id = m.get<std::int64_t>("tab_id");
    p.max_depth = u32_option(m, "max_depth");
    p.max_tokens = u32_option(m, "max_tokens");
    auto r = bind::call<pt::SnapshotResult>(bind::snapshot, *socket, p);
    if (!r) return std::unexpected(std::move(r.error()));
    if (json) {
        std::string doc;
        cj::Writer w(doc, cj::Style::Pretty);
        w.begin_object();
        if (r->observation_id) {
            w.key("observation_id");
            w.string(*r->observation_id);
        }
        write_common_json(w, r->text, r->ref_count, r->tab_id, r->truncated, r->dialogs);
        w.end_object();
        doc.push_back('\n');
        write_to(stdout, doc);
        return {};
    }
    print_page_text(r->text, "(empty snapshot \u2014 page may still be loading)");
    if (r->truncated)
        write_to(stderr, fmt::format("warning: snapshot truncated (refs={}, tab={}). Increase --max-depth / --max-tokens if needed.\n",
                                     r->ref_count, r->tab_id));
    dialogs::print_dialog_summaries(r->dialogs);
    return {};
}

std::expected<void, CliError> observe(const args::Matches& m, bool json) {
    auto socket = ensure_daemon::daemon_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    pt::ObserveParams p;
    p.cursor = m.get<std::string>("cursor");
    p.session_id = m.get<std::string>("session").value_or("");
    p.tab_id = m.get<std::int64_t>("tab_id");
    p.max_depth = u32_option(m, "max_depth");
    p.max_tokens = u32_option(m, "max_tokens");
    p.debug_surfaces = m.flag("debug_surfaces");
    p.probe_hover = m.flag("probe_hover");
    auto r = bind::call<pt::ObserveResult>(bind::observe, *socket, p);
    if (!r) return std::unexpected(std::move(r.error()));
    if (json) {
        std::string doc;
        cj::Writer w(doc, cj::Style::Pretty);
        w.begin_object();
        if (r->observation_id) {
            w.key("observation_id");
            w.string(*r->observation_id);
        }
        if (r->next_cursor) {
            w.key("next_cursor");
            w.string(*r->next_cursor);
        }
        write_common_json(w, r->text, r->ref_count, r->tab_id, r->truncated, r->dialogs);
        if (r->hover_probe) {
            w.key("hover_probe");
            w.begin_object();
            w.key("performed");
            w.boolean(r->hover_probe->performed);
            w.key("revealed_content");
            w.boolean(r->hover_probe->revealed_content);
            w.end_object();
        }
        if (r->debug) {
            w.key("debug");
            w.begin_object();
            if (!r->debug->surface_probes.empty()) {
                w.key("surface_probes");
                w.begin_array();
                for (const auto& probe : r->debug->surface_probes) {
                    w.begin_object();
                    w.key("trigger_backend_node_id");
                    w.signed_integer(probe.trigger_backend_node_id);
                    if (probe.trigger_point) {
                        w.key("trigger_point");
                        w.begin_object();
                        w.key("x");
                        w.floating(probe.trigger_point->x);
                        w.key("y");
                        w.floating(probe.trigger_point->y);
                        w.end_object();
                    }
                    w.key("trigger_action");
                    w.string(probe.trigger_action);
                    w.key("sub_items");
                    w.begin_array();
                    for (const auto& item : probe.sub_items) w.string(item);
                    w.end_array();
                    if (probe.confidence) {
                        w.key("confidence");
                        w.string(*probe.confidence);
                    }
                    w.end_object();
                }
                w.end_array();
            }
            w.end_object();
        }
        w.end_object();
        doc.push_back('\n');
        write_to(stdout, doc);
        return {};
    }
    print_page_text(r->text, "(empty observation \u2014 page may still be loading)");
    if (r->truncated && !r->next_cursor)
        write_to(stderr,
                 fmt::format("warning: observation truncated (refs={}, tab={}). Increase --max-depth / --max-tokens if needed.\n",
                             r->ref_count, r->tab_id));
    dialogs::print_dialog_summaries(r->dialogs);
    return {};
}

}  // namespace tolva::cli::observation
