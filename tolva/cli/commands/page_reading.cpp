#include "tolva/cli/commands/page_reading.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "common/json/writer.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/actions.hpp"
#include "tolva/cli/commands/staged_file.hpp"
#include "tolva/protocol/tools/evaluate.hpp"
#include "tolva/protocol/tools/snapshot.hpp"

namespace tolva::cli::page_reading {

namespace pt = protocol::tools;
namespace cj = common::json;
namespace bind = business_rpc::bindings;
namespace fs = std::filesystem;

namespace {

void write_to(std::FILE* f, std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), f);
    (void)std::fflush(f);
}

// Page-controlled text shown on a terminal loses its control characters, so a page cannot
// drive the user's terminal; into a pipe or file it stays byte for byte.
std::string shown(std::string_view text, std::FILE* f) { return output::page_text(text, ::isatty(::fileno(f)) == 1); }


}  // namespace

std::expected<void, CliError> evaluate(const args::Matches& m, bool json) {
    auto socket = ensure_daemon::daemon_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    std::uint32_t timeout_ms = m.get<std::uint32_t>("timeout").value_or(30000);
    pt::EvaluateParams p;
    p.session_id = m.get<std::string>("session").value_or("");
    p.expression = m.get<std::string>("expression").value_or("");
    // The wire carries tab ids as signed numbers; a larger id is sent with the same bits.
    if (auto tab = m.get<std::uint64_t>("tab_id")) p.tab_id = static_cast<std::int64_t>(*tab);
    p.await_promise = m.get<bool>("await_promise").value_or(true);
    p.return_by_value = m.get<bool>("return_by_value").value_or(true);
    p.timeout_ms = timeout_ms;
    auto r = bind::call(bind::evaluate, *socket, p, timeout_ms);
    if (!r) return std::unexpected(std::move(r.error()));
    bool has_value = r->value && !r->value->is_null();
    if (json) {
        std::string text;
        cj::Writer w(text, cj::Style::Pretty);
        w.begin_object();
        w.key("ok");
        w.boolean(r->ok);
        w.key("tab_id");
        w.signed_integer(r->tab_id);
        if (has_value) {
            w.key("value");
            w.value(*r->value);
        }
        if (r->error) {
            w.key("error");
            w.begin_object();
            w.key("text");
            w.string(r->error->text);
            if (r->error->line) {
                w.key("line");
                w.signed_integer(*r->error->line);
            }
            if (r->error->column) {
                w.key("column");
                w.signed_integer(*r->error->column);
            }
            w.end_object();
        }
        dialogs::write_dialogs_json(w, r->dialogs);
        w.end_object();
        text.push_back('\n');
        write_to(stdout, text);
        return {};
    }
    if (r->ok) {
        std::string line;
        if (!has_value) line = "null";
        else if (r->value->is_string()) line = shown(r->value->get_ref<const std::string&>(), stdout);
        else line = shown(r->value->dump(), stdout);
        write_to(stdout, line + "\n");
    } else if (!r->error) {
        write_to(stderr, "evaluate failed: ok=false with no error payload\n");
    } else {
        std::string lines = fmt::format("evaluate threw: {}\n", shown(r->error->text, stderr));
        if (r->error->line && r->error->column)
            lines += fmt::format("  at line {}, column {}\n", *r->error->line, *r->error->column);
        write_to(stderr, lines);
    }
    dialogs::print_dialog_summaries(r->dialogs);
    return {};
}

std::expected<void, CliError> get_html(const args::Matches& m, bool json) {
    auto socket = ensure_daemon::daemon_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    pt::GetHtmlParams p;
    p.session_id = m.get<std::string>("session").value_or("");
    p.tab_id = m.get<std::int64_t>("tab_id");
    p.ref = m.get<std::string>("ref");
    if (auto limit = m.get<std::uint64_t>("max_bytes")) p.max_bytes = static_cast<std::uint32_t>(*limit);
    auto r = bind::call(bind::get_html, *socket, p);
    if (!r) return std::unexpected(std::move(r.error()));

    auto out = m.get<std::string>("out");
    if (out) {
        // Staged beside the target and renamed over it: a failed write never leaves a partial
        // page or destroys the file that was there.
        fs::path dest(*out);
        auto fail = [&](LocalError e) { return CliError(with_context(std::move(e), fmt::format("write HTML to {}", dest.string()))); };
        auto staged_file = staged::write_staged_file(dest, r->html);
        if (!staged_file) return std::unexpected(fail(std::move(staged_file.error())));
        if (auto c = staged::commit_staged_file(*staged_file, dest, true); !c) return std::unexpected(fail(std::move(c.error())));
    }
    if (json) {
        std::string text;
        cj::Writer w(text, cj::Style::Pretty);
        w.begin_object();
        w.key("html");
        w.string(r->html);
        w.key("truncated");
        w.boolean(r->truncated);
        w.key("byte_size");
        w.unsigned_integer(r->byte_size);
        w.key("tab_id");
        w.signed_integer(r->tab_id);
        dialogs::write_dialogs_json(w, r->dialogs);
        w.end_object();
        text.push_back('\n');
        write_to(stdout, text);
        return {};
    }
    if (out) {
        write_to(stdout, fmt::format("tab={} bytes={} truncated={}\n", r->tab_id, r->byte_size, r->truncated));
    } else {
        write_to(stdout, shown(r->html, stdout) + "\n");
        if (r->truncated)
            write_to(stderr, fmt::format("warning: HTML truncated (full size {} bytes). Pass `--max-bytes N` to widen.\n",
                                         r->byte_size));
    }
    dialogs::print_dialog_summaries(r->dialogs);
    return {};
}

namespace {

// "url", "url:line" or "url:line:column"; a column without a line is not shown.
std::string location(const std::optional<std::string>& url, std::optional<std::int64_t> line, std::optional<std::int64_t> column) {
    if (!url) return {};
    if (!line) return *url;
    if (!column) return fmt::format("{}:{}", *url, *line);
    return fmt::format("{}:{}:{}", *url, *line, *column);
}

void optional_text(cj::Writer& w, std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    w.key(key);
    w.string(*v);
}

void optional_int(cj::Writer& w, std::string_view key, const std::optional<std::int64_t>& v) {
    if (!v) return;
    w.key(key);
    w.signed_integer(*v);
}

void optional_number(cj::Writer& w, std::string_view key, const std::optional<double>& v) {
    if (!v) return;
    w.key(key);
    w.floating(*v);
}

// The document both buffered read-outs print: the entries only when there are some.
template <class Result, class Entry>
void print_entries_json(const Result& r, void (*entry)(cj::Writer&, const Entry&)) {
    std::string text;
    cj::Writer w(text, cj::Style::Pretty);
    w.begin_object();
    w.key("tab_id");
    w.signed_integer(r.tab_id);
    if (!r.entries.empty()) {
        w.key("entries");
        w.begin_array();
        for (const auto& e : r.entries) entry(w, e);
        w.end_array();
    }
    w.key("next_since");
    w.unsigned_integer(r.next_since);
    w.key("truncated");
    w.boolean(r.truncated);
    w.end_object();
    text.push_back('\n');
    write_to(stdout, text);
}

void console_entry_json(cj::Writer& w, const pt::ConsoleEntry& e) {
    w.begin_object();
    w.key("sequence");
    w.unsigned_integer(e.sequence);
    w.key("kind");
    w.string(cj::wire_name(e.kind));
    w.key("level");
    w.string(e.level);
    w.key("text");
    w.string(e.text);
    optional_text(w, "url", e.url);
    optional_int(w, "line", e.line);
    optional_int(w, "column", e.column);
    optional_number(w, "timestamp", e.timestamp);
    if (!e.stack_trace.empty()) {
        w.key("stack_trace");
        w.begin_array();
        for (const auto& f : e.stack_trace) {
            w.begin_object();
            optional_text(w, "function_name", f.function_name);
            optional_text(w, "url", f.url);
            optional_int(w, "line", f.line);
            optional_int(w, "column", f.column);
            w.end_object();
        }
        w.end_array();
    }
    w.key("truncated");
    w.boolean(e.truncated);
    w.end_object();
}

void network_entry_json(cj::Writer& w, const pt::NetworkEntry& e) {
    w.begin_object();
    w.key("sequence");
    w.unsigned_integer(e.sequence);
    w.key("kind");
    w.string(cj::wire_name(e.kind));
    optional_text(w, "method", e.method);
    optional_text(w, "url", e.url);
    if (e.status) {
        w.key("status");
        w.unsigned_integer(*e.status);
    }
    optional_text(w, "status_text", e.status_text);
    optional_text(w, "mime_type", e.mime_type);
    optional_text(w, "resource_type", e.resource_type);
    optional_text(w, "error_text", e.error_text);
    optional_number(w, "timestamp", e.timestamp);
    w.key("truncated");
    w.boolean(e.truncated);
    w.end_object();
}

template <class Params>
void slice_options(Params& p, const args::Matches& m) {
    p.session_id = m.get<std::string>("session").value_or("");
    p.tab_id = m.get<std::int64_t>("tab_id");
    p.since = m.get<std::uint64_t>("since");
    p.limit = m.get<std::uint64_t>("limit");
    p.max_text_chars = m.get<std::uint64_t>("max_text_chars");
}

void truncation_warning(std::string_view what, std::uint64_t next_since) {
    write_to(stderr, fmt::format("warning: {} output truncated (next_since={}). Use --since / --limit / --max-text-chars "
                                 "to request a different slice.\n",
                                 what, next_since));
}

}  // namespace

std::expected<void, CliError> console(const args::Matches& m, bool json) {
    auto socket = ensure_daemon::daemon_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    pt::ConsoleParams p;
    slice_options(p, m);
    // Only ever sent as true: an absent key leaves the choice to the extension.
    if (m.flag("include_stack")) p.include_stack = true;
    auto r = bind::call(bind::console, *socket, p);
    if (!r) return std::unexpected(std::move(r.error()));
    if (json) {
        print_entries_json(*r, &console_entry_json);
        return {};
    }
    std::string text;
    if (r->entries.empty()) text = "(no console messages captured)\n";
    for (const auto& e : r->entries) {
        std::string where = location(e.url, e.line, e.column);
        if (where.empty())
            text += fmt::format("#{} {} {} {}\n", e.sequence, e.level, cj::wire_name(e.kind), e.text);
        else
            text += fmt::format("#{} {} {} {} {}\n", e.sequence, e.level, cj::wire_name(e.kind), where, e.text);
        for (const auto& f : e.stack_trace)
            text += fmt::format("  at {} {}\n", f.function_name.value_or("<anonymous>"), location(f.url, f.line, f.column));
    }
    write_to(stdout, shown(text, stdout));
    if (r->truncated) truncation_warning("console", r->next_since);
    return {};
}

std::expected<void, CliError> network(const args::Matches& m, bool json) {
    auto socket = ensure_daemon::daemon_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    pt::NetworkParams p;
    slice_options(p, m);
    auto r = bind::call(bind::network, *socket, p);
    if (!r) return std::unexpected(std::move(r.error()));
    if (json) {
        print_entries_json(*r, &network_entry_json);
        return {};
    }
    std::string text;
    if (r->entries.empty()) text = "(no network activity captured)\n";
    for (const auto& e : r->entries) {
        std::string method = e.method.value_or("?");
        std::string url = e.url.value_or("(unknown)");
        if (e.kind == pt::NetworkEntryKind::Failure)
            text += fmt::format("#{} FAILED {} {} - {}\n", e.sequence, method, url, e.error_text.value_or("failed"));
        else
            text += fmt::format("#{} {} {} {}\n", e.sequence, e.status ? std::to_string(*e.status) : std::string("?"), method, url);
    }
    write_to(stdout, shown(text, stdout));
    if (r->truncated) truncation_warning("network", r->next_since);
    return {};
}

}  // namespace tolva::cli::page_reading
