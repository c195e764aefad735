/*
 * Runs one debug command from parsed options to printed JSON. read_args copies the matches into a
 * DebugArgs, build_debug_params checks the options against the action and decodes rule and replay
 * JSON, and dispatch sends the result over the daemon socket. Capabilities without a session is
 * the exception: it is answered from local data before a socket is asked for. Evidence is rendered
 * whole and measured against the budget before printing, while an exported recording goes to a
 * file or to stdout with no such limit.
 */
#include "tolva/cli/commands/debug.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "common/text/utf8.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/debug_export.hpp"
#include "tolva/cli/root.hpp"
#include "tolva/protocol/system.hpp"

namespace tolva::cli::debug {

namespace pt = protocol::tools;
namespace cj = common::json;
namespace bind = business_rpc::bindings;
namespace fs = std::filesystem;
using pt::DebugAction;

namespace {

// The cast would silently drop high bits, so it relies on the range given to the option in
// declare_debug. For example, status is limited to 100..599 and fits 16 bits, while offset reaches
// 65536, which does not, and is read as 32 bits. Widening a range there means checking the type
// used here.
template <class T>
std::optional<T> narrow(const args::Matches& m, std::string_view id) {
    auto v = m.get<std::uint64_t>(id);
    if (!v) return std::nullopt;
    return static_cast<T>(*v);
}

// Keeps an option that was not given apart from an empty path, which the callers need because they
// test for presence.
std::optional<fs::path> path_of(const args::Matches& m, std::string_view id) {
    auto v = m.get<std::string>(id);
    if (!v) return std::nullopt;
    return fs::path(*v);
}

LocalError fail(std::string message) { return ipc_client::local_error(std::move(message)); }

bool one_of(DebugAction a, std::initializer_list<DebugAction> set) {
    for (auto x : set)
        if (a == x) return true;
    return false;
}

// Three outcomes: no text is a success holding nothing, valid text holds the decoded T, and bad
// JSON is an error with the decoder's message as its cause. An empty string counts as text and
// goes to the decoder.
template <class T>
std::expected<std::optional<T>, LocalError> decode_options(const std::optional<std::string>& text) {
    if (!text) return std::optional<T>{};
    auto value = cj::from_text<T>(*text);
    if (!value) return std::unexpected(ipc_client::local_error("invalid debug options JSON", {value.error().to_string()}));
    return std::optional<T>(std::move(*value));
}

// Takes the text by value so the line feed can be added to it, and writes by length, so a NUL byte
// inside would not cut the output short.
void print(std::string text) {
    text.push_back('\n');
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
}

// Describes waiting to a reader of the capabilities. The figures are written out here and must be
// kept equal to the range and help of --wait-ms in declare_debug.
nlohmann::json execution_note() {
    return nlohmann::json{
        {"actions", nlohmann::json::array({"activity", "wait"})},
        {"policy", "one command per session"},
        {"wait_ms", nlohmann::json{{"default", 10000}, {"max", 60000}, {"min", 0}}},
        {"wait_semantics",
         "wait_complete means no longer running, not successful; waiting never executes or retries commands"}};
}

}  // namespace

// Copies without judging: which options suit which action is decided in build_debug_params. The
// ids are the first argument of each declaration in declare_debug, so a renamed id has to change
// in both places.
DebugArgs read_args(const args::Matches& m) {
    DebugArgs a;
    // A missing action becomes an empty string, which is then left to the enum parse in
    // build_debug_params.
    a.action = m.get<std::string>("action").value_or("");
    a.id = m.get<std::string>("id");
    a.session = m.get<std::string>("session");
    a.tab_id = m.get<std::int64_t>("tab_id");
    a.run_id = m.get<std::string>("run_id");
    a.name = m.get<std::string>("name");
    a.since = m.get<std::uint64_t>("since");
    a.limit = narrow<std::uint32_t>(m, "limit");
    a.part = m.get<std::string>("part");
    a.offset = narrow<std::uint32_t>(m, "offset");
    a.max_chars = narrow<std::uint32_t>(m, "max_chars");
    a.pointer = m.get<std::string>("pointer");
    a.rule = m.get<std::string>("rule");
    a.rule_file = path_of(m, "rule_file");
    a.replay = m.get<std::string>("replay");
    a.replay_file = path_of(m, "replay_file");
    a.budget = narrow<std::uint32_t>(m, "budget");
    a.slow_ms = narrow<std::uint32_t>(m, "slow_ms");
    a.window_ms = narrow<std::uint32_t>(m, "window_ms");
    a.include_controlled = m.flag("include_controlled");
    a.url = m.get<std::string>("url");
    a.method = m.get<std::string>("method");
    a.resource_type = m.get<std::string>("resource_type");
    a.status = narrow<std::uint16_t>(m, "status");
    a.state = m.get<std::string>("state");
    a.kind = m.get<std::string>("kind");
    // Each use of --fields yields its own list, and the lists are joined in the order given:
    // `--fields a,b --fields c` becomes a, b, c. Testing for presence first keeps "not given"
    // apart from a list that came out empty.
    if (m.present("fields")) {
        std::vector<std::string> all;
        for (auto& piece : m.get_all<std::vector<std::string>>("fields")) all.insert(all.end(), piece.begin(), piece.end());
        a.fields = std::move(all);
    }
    a.wait_ms = narrow<std::uint32_t>(m, "wait_ms");
    a.command_id = m.get<std::string>("command_id");
    a.output = path_of(m, "output");
    return a;
}

// A file takes precedence over inline text, which is then not looked at. Both routes end under the
// same size limit, and having neither is a success holding nothing, so the caller decides whether
// the text was needed.
std::expected<std::optional<std::string>, LocalError> read_debug_options(const std::optional<fs::path>& file,
                                                                        const std::optional<std::string>& inline_text) {
    if (file) {
        int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(ipc_client::os_error("open debug options file", errno));
        // Bounded: one byte past the limit tells an oversized file from a full one.
        std::string text(max_options_bytes + 1, '\0');
        std::size_t got = 0;
        int err = 0;
        while (got < text.size()) {
            // A read may return fewer bytes than asked for, so the loop goes on until end of file
            // or a full buffer. An interrupted call is repeated; any other failure is kept in err
            // because the close that follows may change errno.
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (err != 0) return std::unexpected(ipc_client::os_error("read debug options file", err));
        // The buffer was created at full size and filled with zeros, so it is cut to the bytes
        // really read before its content is examined.
        text.resize(got);
        if (!common::text::valid_utf8(text))
            return std::unexpected(ipc_client::local_error("read debug options file", {"stream did not contain valid UTF-8"}));
        if (text.size() > max_options_bytes) return std::unexpected(fail("debug options exceed 80 KiB"));
        return std::optional<std::string>(std::move(text));
    }
    if (inline_text) {
        if (inline_text->size() > max_options_bytes) return std::unexpected(fail("debug options exceed 80 KiB"));
        return inline_text;
    }
    return std::optional<std::string>{};
}

// Takes the arguments by value because the strings are moved into the result at the end. The
// presence checks come first and need no I/O; the option files are opened only once those have
// passed.
std::expected<pt::DebugParams, LocalError> build_debug_params(DebugArgs a) {
    auto action_r = cj::parse_enum<DebugAction>(a.action);
    if (!action_r) return std::unexpected(ipc_client::local_error("invalid debug action", {action_r.error().to_string()}));
    const DebugAction action = *action_r;
    // An empty --session is refused just like a missing one. Capabilities may pass without it, and
    // dispatch then answers offline.
    if (action != DebugAction::Capabilities && (!a.session || a.session->empty()))
        return std::unexpected(fail("--session is required except for offline capabilities"));
    if (one_of(action, {DebugAction::Pin, DebugAction::Unpin, DebugAction::Request, DebugAction::Operation,
                        DebugAction::RuleEnable, DebugAction::RuleDisable, DebugAction::RuleRemove, DebugAction::Replay}) &&
        !a.id)
        return std::unexpected(fail("this debug action requires an ID"));
    // A pointer selects inside a JSON body, and of the part values only request and response are
    // accepted with it; `--part headers --pointer /a` is refused, as is a pointer with no part.
    if (a.pointer && (!a.part || (*a.part != "request" && *a.part != "response")))
        return std::unexpected(fail("--pointer requires --part request or response"));
    if (a.output && action != DebugAction::Export) return std::unexpected(fail("--output requires export"));
    // These are tests of presence, not of value, so `--wait-ms 0` also counts as given and is
    // refused for other actions.
    if ((a.wait_ms || a.command_id) && action != DebugAction::Wait)
        return std::unexpected(fail("--wait-ms and --command-id require wait"));
    const bool filtered = a.url || a.method || a.resource_type || a.status || a.state || a.kind;
    if (filtered && !one_of(action, {DebugAction::Requests, DebugAction::Aggregate, DebugAction::Duplicates}))
        return std::unexpected(fail("filters require requests, aggregate or duplicates"));
    if (a.slow_ms && action != DebugAction::Aggregate) return std::unexpected(fail("--slow-ms requires aggregate"));
    if (a.window_ms && action != DebugAction::Duplicates) return std::unexpected(fail("--window-ms requires duplicates"));
    if (a.include_controlled && !one_of(action, {DebugAction::Aggregate, DebugAction::Duplicates}))
        return std::unexpected(fail("--include-controlled requires analysis"));
    // These three actions page by position, so a since cursor is turned down with a pointer to the
    // right option instead of being ignored.
    if (a.since && one_of(action, {DebugAction::Performance, DebugAction::Aggregate, DebugAction::Duplicates}))
        return std::unexpected(fail("this action uses --offset, not --since"));
    TRY_ASSIGN(rule_text, read_debug_options(a.rule_file, a.rule));
    TRY_ASSIGN(rule, decode_options<pt::DebugRuleSpec>(rule_text));
    TRY_ASSIGN(replay_text, read_debug_options(a.replay_file, a.replay));
    TRY_ASSIGN(replay, decode_options<pt::DebugReplaySpec>(replay_text));
    // The inequality catches both mistakes at once: rule_add without a rule (false against true)
    // and a rule with another action (true against false). The replay check below works the same
    // way.
    if (rule.has_value() != (action == DebugAction::RuleAdd))
        return std::unexpected(fail("rule_add requires --rule or --rule-file; other actions do not accept rules"));
    if (replay.has_value() != (action == DebugAction::Replay))
        return std::unexpected(fail("replay requires --replay or --replay-file; other actions do not accept replay options"));

    pt::DebugParams p;
    p.session_id = a.session.value_or("");
    p.action = action;
    p.id = std::move(a.id);
    p.tab_id = a.tab_id;
    p.run_id = std::move(a.run_id);
    p.name = std::move(a.name);
    p.since = a.since;
    p.limit = a.limit;
    p.part = std::move(a.part);
    p.offset = a.offset;
    p.max_chars = a.max_chars;
    p.pointer = std::move(a.pointer);
    p.rule = std::move(rule);
    p.replay = std::move(replay);
    p.budget = a.budget;
    p.slow_ms = a.slow_ms;
    p.window_ms = a.window_ms;
    // Set only when the flag was given; otherwise the member keeps the default it has in
    // DebugParams.
    if (a.include_controlled) p.include_controlled = true;
    p.url = std::move(a.url);
    p.method = std::move(a.method);
    p.resource_type = std::move(a.resource_type);
    p.status = a.status;
    p.state = std::move(a.state);
    p.kind = std::move(a.kind);
    p.fields = std::move(a.fields);
    p.wait_ms = a.wait_ms;
    p.command_id = std::move(a.command_id);
    return p;
}

nlohmann::json cli_metadata() {
    return nlohmann::json{{"build", "unknown"},
                          {"protocol_version", std::string(protocol::PROTOCOL_VERSION)},
                          {"version", std::string(protocol::TOLVA_VERSION)}};
}

// Parameter errors come back before the daemon is involved. After that the order is capabilities
// offline, the call, the CLI's additions to the reply, then export or evidence.
std::expected<void, CliError> dispatch(DebugArgs args, bool /*json: every success prints JSON*/) {
    // Copied before args is moved away below. The output path is not part of the wire parameters,
    // since the file is written by this process.
    const std::optional<fs::path> output = args.output;
    auto params_r = build_debug_params(std::move(args));
    if (!params_r) return std::unexpected(CliError(std::move(params_r.error())));
    pt::DebugParams params = std::move(*params_r);

    if (params.action == DebugAction::Capabilities && params.session_id.empty()) {
        nlohmann::json doc{{"cli", cli_metadata()},
                           {"discovery", "cli_schema_only"},
                           {"extension", nullptr},
                           {"hint", "Pass --session to discover the connected extension's actual capabilities and limits"},
                           {"parameters", pt::debug_parameter_schema()}};
        print(cj::write(doc, cj::Style::Pretty));
        return {};
    }

    const bool is_wait = params.action == DebugAction::Wait;
    // The wait time goes into the binding as well as into the parameters, because a wait call is
    // set up differently from an ordinary one.
    const auto binding = bind::debug(is_wait, params.wait_ms ? std::optional<std::uint64_t>(*params.wait_ms) : std::nullopt);
    const std::size_t budget = params.budget.value_or(default_budget);

    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    TRY_ASSIGN(result, bind::call<pt::DebugResult>(binding, socket, params));

    // The reply describes the extension; the facts about this CLI are added here, and only when
    // the reply holds an object to add them to.
    if (result.capabilities && result.capabilities->is_object()) {
        (*result.capabilities)["cli"] = cli_metadata();
        (*result.capabilities)["execution"] = execution_note();
    }

    if (params.action == DebugAction::Export) {
        if (!result.recording) return std::unexpected(CliError(fail("extension returned no debug recording")));
        // Without --output the whole recording goes to stdout, and the budget is not applied to
        // it.
        if (!output) {
            print(render_recording(*result.recording));
            return {};
        }
        TRY_ASSIGN(bytes, export_debug_recording(*result.recording, *output));
        std::error_code ec;
        // The file is already saved at this point, so failing to resolve its path is no error: the
        // summary then shows the path as the user gave it.
        fs::path resolved = fs::canonical(*output, ec);
        nlohmann::json summary{{"bytes", bytes}, {"path", ec ? output->string() : resolved.string()},
                               {"run_id", result.recording->run.id}};
        print(cj::write(summary));
        return {};
    }

    std::string text = render_evidence(result);
    // Measured after rendering, since the keys added above and the indentation count too. Text of
    // exactly budget bytes passes. The check comes before print, so an oversized result leaves
    // stdout empty instead of cut off in mid-document.
    if (text.size() > budget)
        return std::unexpected(CliError(fail("output exceeds budget after CLI metadata; increase --budget")));
    print(std::move(text));
    return {};
}

}  // namespace tolva::cli::debug
