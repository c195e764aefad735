/*
 * Asks a person for help through the daemon and prints how the request ended. The parsed arguments
 * become one request, sent with a blocking call, and the reply is printed as a single text line or
 * as a JSON document. Before that call, dispatch finds the daemon's socket, checks that its
 * protocol supports the command, and builds the parameters, stopping at the first error.
 */
#include "tolva/cli/commands/human_loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "common/json/writer.hpp"
#include "tolva/cli/call/business_rpc.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/actions.hpp"
#include "tolva/cli/commands/status.hpp"
#include "tolva/cli/logging.hpp"
#include "tolva/protocol/system.hpp"

namespace tolva::cli::human_loop {

namespace pt = protocol::tools;
namespace cj = common::json;

namespace {

// The result is a view into the caller's text, so that text must outlive it; text of white space
// alone gives an empty view. The casts matter because isspace is undefined for negative char
// values.
std::string_view trim(std::string_view t) {
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    return t;
}

// The extension answers within the request's own limit; the command waits this much longer.
constexpr std::uint64_t reply_margin_ms = 15000;

}  // namespace

// A missing session or prompt becomes an empty string and is not rejected here. Without a timeout
// the request gets 300000 ms, five minutes.
RequestHelpArgs read_args(const args::Matches& m) {
    RequestHelpArgs a;
    a.session = m.get<std::string>("session").value_or("");
    a.prompt = m.get<std::string>("prompt").value_or("");
    a.title = m.get<std::string>("title");
    a.tab_id = m.get<std::int64_t>("tab_id");
    a.target = m.get_all<std::string>("target");
    a.timeout = m.get<std::uint32_t>("timeout").value_or(300000);
    a.completion_criteria = m.get<std::string>("completion_criteria");
    return a;
}

pt::HelpTarget parse_target(std::string_view text) { return pt::help_target_from_arg(trim(text)); }

// The error is plain text so that build_params can attach it as the cause under the option's name.
std::expected<pt::HelpCompletionCriteria, std::string> parse_criteria(std::string_view text) {
    auto r = cj::from_text<pt::HelpCompletionCriteria>(text);
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
}

std::expected<pt::RequestHelpParams, CliError> build_params(const RequestHelpArgs& args) {
    pt::RequestHelpParams p;
    p.session_id = args.session;
    p.tab_id = args.tab_id;
    p.prompt = args.prompt;
    p.title = args.title;
    // With no targets given the list stays unset, rather than being sent as an empty one;
    // otherwise the targets keep their command-line order.
    if (!args.target.empty()) {
        p.targets.emplace();
        for (const auto& t : args.target) p.targets->push_back(parse_target(t));
    }
    if (args.completion_criteria) {
        auto c = parse_criteria(*args.completion_criteria);
        if (!c) return std::unexpected(CliError(ipc_client::local_error("parse --completion-criteria JSON", {c.error()})));
        p.completion_criteria = std::move(*c);
    }
    p.timeout_ms = args.timeout;
    return p;
}

// The short form leaves out who completed the request and the resolved targets, which only the
// JSON form shows. The note passes through page_text, which is told whether the output is a
// terminal.
std::string result_text(const pt::RequestHelpResult& r, bool terminal) {
    std::string out = fmt::format("tab={} outcome={}", r.tab_id, cj::wire_name(r.outcome));
    if (r.note) out += " note=" + output::page_text(*r.note, terminal);
    return out + "\n";
}

// Absent optional values are left out rather than written as null, while a list that is present
// but empty still appears as an empty array. Keys come out in the order of the calls below.
std::string result_json(const pt::RequestHelpResult& r) {
    std::string out;
    cj::Writer w(out, cj::Style::Pretty);
    w.begin_object();
    w.key("outcome");
    w.string(cj::wire_name(r.outcome));
    if (r.completed_by) {
        w.key("completed_by");
        w.string(cj::wire_name(*r.completed_by));
    }
    if (r.note) {
        w.key("note");
        w.string(*r.note);
    }
    w.key("tab_id");
    w.signed_integer(r.tab_id);
    if (r.resolved_targets) {
        w.key("resolved_targets");
        w.begin_array();
        for (const auto& t : *r.resolved_targets) {
            w.begin_object();
            w.key("matched");
            w.boolean(t.matched);
            if (t.ref) {
                w.key("ref");
                w.string(*t.ref);
            }
            if (t.selector) {
                w.key("selector");
                w.string(*t.selector);
            }
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
    return out + "\n";
}

std::expected<void, CliError> dispatch(const RequestHelpArgs& args, bool json) {
    // The variable only triggers a warning, and the request goes on regardless. The value is
    // trimmed and lowercased first, so " OFF " matches too.
    if (const char* v = std::getenv("TOLVA_REQUEST_HELP")) {
        std::string word(trim(v));
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
        if (word == "off")
            logging::log("tolva::cli::human_loop", logging::Level::Warn,
                         "TOLVA_REQUEST_HELP=off is deprecated and has no effect; Automation settings in the browser "
                         "extension control confirmation and human help");
    }
    auto socket = ensure_daemon::daemon_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    // The gate comes before the parameters are parsed, so an unsupported daemon is reported even
    // when the criteria JSON is also malformed.
    if (auto gate = require_daemon_protocol(*socket, "request-help", "1.3", protocol::supports_interaction_policy); !gate)
        return std::unexpected(std::move(gate.error()));
    auto params = build_params(args);
    if (!params) return std::unexpected(std::move(params.error()));
    // The client outwaits the request's own limit: the default 300000 ms gives a wait of 315000
    // ms. The sum is made in 64 bits, so the largest 32-bit timeout does not wrap to a short wait.
    auto r = business_rpc::call_sync<pt::RequestHelpResult>(
        *socket, "request-help", protocol::Method::ToolRequestHelp, *params,
        std::chrono::milliseconds(std::uint64_t{args.timeout} + reply_margin_ms));
    if (!r) return std::unexpected(std::move(r.error()));
    std::string out = json ? result_json(*r) : result_text(*r, ::isatty(STDOUT_FILENO) == 1);
    (void)std::fwrite(out.data(), 1, out.size(), stdout);
    (void)std::fflush(stdout);
    // Whatever outcome the reply carries, the command succeeds once a reply has arrived; callers
    // must read the printed outcome to tell them apart.
    return {};
}

}  // namespace tolva::cli::human_loop
