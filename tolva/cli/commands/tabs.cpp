#include "tolva/cli/commands/tabs.hpp"

#include <unistd.h>

#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/actions.hpp"
#include "tolva/cli/commands/status.hpp"
#include "tolva/cli/logging.hpp"
#include "tolva/protocol/system.hpp"

namespace tolva::cli::tab {

namespace pt = protocol::tools;
namespace cj = common::json;
namespace bind = business_rpc::bindings;

namespace {

void write_out(std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
}

void print_json(const std::function<void(cj::Writer&)>& members) {
    std::string out;
    cj::Writer w(out, cj::Style::Pretty);
    w.begin_object();
    members(w);
    w.end_object();
    out.push_back('\n');
    write_out(out);
}

void integer(cj::Writer& w, std::string_view key, std::int64_t v) {
    w.key(key);
    w.signed_integer(v);
}

// Characters (Unicode scalar values) of valid UTF-8 text: every byte but continuation bytes.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The first `n` characters.
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (n == 0) break;
            --n;
        }
    return s.substr(0, i);
}

std::string session(const args::Matches& m) { return m.get<std::string>("session").value_or(""); }

std::expected<void, CliError> run_list(const std::string& socket, const args::Matches& m, bool json) {
    pt::TabListParams p;
    p.session_id = session(m);
    auto scope = m.get<std::string>("scope").value_or("all");
    p.scope = scope == "user" ? pt::TabScope::User : scope == "agent" ? pt::TabScope::Agent : pt::TabScope::All;
    TRY_ASSIGN(r, bind::call<pt::TabListResult>(bind::tab_list, socket, p));
    if (json) {
        print_json([&](cj::Writer& w) {
            w.key("tabs");
            cj::write_any(w, r.tabs);
        });
    } else {
        // Titles and addresses come from pages: on a terminal their control characters are
        // replaced before they can move the cursor or rewrite the screen.
        if (::isatty(1) == 1)
            for (auto& t : r.tabs) {
                if (t.title) t.title = output::page_text(*t.title, true);
                if (t.url) t.url = output::page_text(*t.url, true);
            }
        write_out(render_tab_table(r.tabs));
    }
    return {};
}

std::expected<void, CliError> run_create(const std::string& socket, const args::Matches& m, bool json) {
    pt::TabCreateParams p;
    p.session_id = session(m);
    p.url = m.get<std::string>("url");
    if (m.flag("no_active")) p.active = false;
    if (auto i = m.get<std::int64_t>("index")) p.index = static_cast<std::int32_t>(*i);
    TRY_ASSIGN(r, bind::call<pt::TabCreateResult>(bind::tab_create, socket, p));
    std::string url = r.url.value_or("");
    if (json) {
        print_json([&](cj::Writer& w) {
            integer(w, "tab_id", r.tab_id);
            integer(w, "window_id", r.window_id);
            w.key("url");
            w.string(url);
        });
    } else {
        write_out(fmt::format("tab_id={} window_id={} url={}\n", r.tab_id, r.window_id,
                              url.empty() ? "<pending>" : output::page_text(url, ::isatty(1) == 1)));
    }
    return {};
}

std::expected<void, CliError> run_close(const std::string& socket, const args::Matches& m, bool json) {
    pt::TabCloseParams p;
    p.session_id = session(m);
    p.tab_id = m.get<std::int64_t>("tab_id").value_or(0);
    TRY_ASSIGN(r, bind::call<pt::TabCloseResult>(bind::tab_close, socket, p));
    if (json) print_json([&](cj::Writer& w) { integer(w, "tab_id", r.tab_id); });
    else write_out(fmt::format("closed tab_id={}\n", r.tab_id));
    return {};
}

std::expected<void, CliError> run_select(const std::string& socket, const args::Matches& m, bool json) {
    pt::TabSelectParams p;
    p.session_id = session(m);
    p.tab_id = m.get<std::int64_t>("tab_id").value_or(0);
    TRY_ASSIGN(r, bind::call<pt::TabSelectResult>(bind::tab_select, socket, p));
    if (json)
        print_json([&](cj::Writer& w) {
            integer(w, "tab_id", r.tab_id);
            integer(w, "window_id", r.window_id);
        });
    else
        write_out(fmt::format("selected tab_id={} window_id={}\n", r.tab_id, r.window_id));
    return {};
}

std::expected<void, CliError> run_borrow(const std::string& socket, const args::Matches& m, bool json) {
    if (m.flag("no_confirm"))
        logging::log("tolva::cli::interaction_policy", logging::Level::Warn,
                     "--no-confirm is deprecated and has no effect; Automation settings in the browser extension "
                     "control confirmation and human help");
    auto wait = m.get<std::uint32_t>("timeout");
    if (wait) {
        auto gate = require_daemon_protocol(socket, "tab borrow --timeout", "1.2", protocol::supports_borrow_confirmation_timeout);
        if (!gate) return std::unexpected(std::move(gate.error()));
    }
    pt::TabBorrowParams p;
    p.session_id = session(m);
    p.tab_id = m.get<std::int64_t>("tab_id").value_or(0);
    if (wait) p.confirmation_timeout_ms = *wait;
    TRY_ASSIGN(r, bind::call<pt::TabBorrowResult>(bind::tab_borrow(wait), socket, p));
    if (json)
        print_json([&](cj::Writer& w) {
            integer(w, "tab_id", r.tab_id);
            integer(w, "original_window_id", r.original_window_id);
            integer(w, "original_index", r.original_index);
            integer(w, "agent_window_id", r.agent_window_id);
        });
    else
        write_out(fmt::format("borrowed tab_id={} from window={} index={} \u2192 agent_window={}\n", r.tab_id,
                              r.original_window_id, r.original_index, r.agent_window_id));
    return {};
}

std::expected<void, CliError> run_return(const std::string& socket, const args::Matches& m, bool json) {
    pt::TabReturnParams p;
    p.session_id = session(m);
    p.tab_id = m.get<std::int64_t>("tab_id").value_or(0);
    TRY_ASSIGN(r, bind::call<pt::TabReturnResult>(bind::tab_return, socket, p));
    if (json)
        print_json([&](cj::Writer& w) {
            integer(w, "tab_id", r.tab_id);
            integer(w, "returned_to_window_id", r.returned_to_window_id);
            integer(w, "returned_to_index", r.returned_to_index);
            if (r.fallback) {
                w.key("fallback");
                w.boolean(true);
            }
        });
    else
        write_out(fmt::format("returned tab_id={} to window={} index={}{}\n", r.tab_id, r.returned_to_window_id,
                              r.returned_to_index, r.fallback ? " (fallback window)" : ""));
    return {};
}

}  // namespace

std::string render_tab_table(const std::vector<pt::TabInfo>& tabs) {
    if (tabs.empty()) return "(no tabs)\n";
    using Row = std::array<std::string, 5>;
    std::vector<Row> rows;
    rows.reserve(tabs.size() + 1);
    rows.push_back({"TAB", "SCOPE", "WIN", "TITLE", "URL"});
    for (const auto& t : tabs) {
        std::string title = "-";
        if (t.title) {
            title = *t.title;
            if (char_count(title) > 40) title = std::string(first_chars(title, 39)) + "\u2026";
        }
        rows.push_back({std::to_string(t.tab_id), t.scope ? std::string(cj::wire_name(*t.scope)) : "-",
                        t.window_id ? std::to_string(*t.window_id) : "-", std::move(title), t.url.value_or("-")});
    }
    std::array<std::size_t, 4> width{};
    for (const auto& r : rows)
        for (std::size_t c = 0; c < 4; ++c) width[c] = std::max(width[c], r[c].size());
    std::string out;
    for (const auto& r : rows) {
        for (std::size_t c = 0; c < 4; ++c) {
            out += r[c];
            // Widths count bytes, padding counts characters, as the table has always done.
            out.append(width[c] - char_count(r[c]) + 2, ' ');
        }
        out += r[4];
        out += '\n';
    }
    return out;
}

std::expected<void, CliError> dispatch(const args::Matches& tab, bool json) {
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    if (!tab.sub) return {};
    const auto& m = *tab.sub;
    if (m.name == "list") return run_list(socket, m, json);
    if (m.name == "create") return run_create(socket, m, json);
    if (m.name == "close") return run_close(socket, m, json);
    if (m.name == "select") return run_select(socket, m, json);
    if (m.name == "borrow") return run_borrow(socket, m, json);
    if (m.name == "return") return run_return(socket, m, json);
    return {};
}

std::expected<void, CliError> dispatch_window(const args::Matches& window, bool json) {
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    if (!window.sub) return {};
    const auto& m = *window.sub;
    pt::WindowResizeParams p;
    p.session_id = session(m);
    p.width = m.get<std::uint32_t>("width").value_or(0);
    p.height = m.get<std::uint32_t>("height").value_or(0);
    TRY_ASSIGN(r, bind::call(bind::window_resize, socket, p));
    if (json)
        print_json([&](cj::Writer& w) {
            integer(w, "window_id", r.window_id);
            integer(w, "width", r.width);
            integer(w, "height", r.height);
        });
    else
        write_out(fmt::format("resized window_id={} to {}x{}\n", r.window_id, r.width, r.height));
    return {};
}

}  // namespace tolva::cli::tab
