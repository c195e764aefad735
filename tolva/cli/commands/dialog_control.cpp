/*
 * Carries out the dialog and operation sub-commands by talking to the daemon. Each dispatcher
 * looks at the name of the nested match; the status, await and cancel paths then get the daemon's
 * socket, fill a parameter record, make a call and print the reply as JSON on stdout, while accept
 * and dismiss are handed whole to the bindings. An error goes back as a CliError before anything
 * is printed here. Awaiting a finished download has an extra step, which saves the file or adds a
 * hint to the reply before it is printed.
 */
#include "tolva/cli/commands/dialog_control.hpp"

#include <cstdio>

#include "common/json/codec.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/transfer.hpp"
#include "tolva/protocol/tools/dialog.hpp"

namespace tolva::cli::dialog_control {

namespace pt = protocol::tools;
namespace cj = common::json;
namespace bind = business_rpc::bindings;

namespace {

// The newline is appended to the same buffer so text and line end go out in one write, and the
// flush pushes them out before the command returns.
void print_pretty(const nlohmann::json& value) {
    std::string out = cj::write(value, cj::Style::Pretty);
    out.push_back('\n');
    (void)std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// An argument that was not given becomes an empty string, so the call still goes out with an empty
// field instead of stopping here.
std::string text_of(const args::Matches& m, std::string_view id) { return m.get<std::string>(id).value_or(""); }

// Works on a reply of any shape: the object test comes before find, and the string test before
// get_ref, which throws on another type. A numeric "state", for example, simply gives false.
bool is_string(const nlohmann::json& reply, std::string_view key, std::string_view value) {
    if (!reply.is_object()) return false;
    auto it = reply.find(key);
    return it != reply.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// The reply's `result` object, created when missing so members can be added to it.
nlohmann::json& result_object(nlohmann::json& reply) {
    // operator[] inserts null for a missing key, so one test covers both a missing and a
    // non-object value; either is replaced by an empty object. The reply itself must be an object,
    // which the callers have established through is_string.
    auto& r = reply["result"];
    if (!r.is_object()) r = nlohmann::json::object();
    return r;
}

std::expected<void, CliError> run_await(const args::Matches& m) {
    auto socket = ensure_daemon::daemon_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    pt::OperationParams p{text_of(m, "session"), text_of(m, "operation_id"),
                          static_cast<std::uint32_t>(m.get<std::uint64_t>("wait_ms").value_or(pt::DEFAULT_OPERATION_WAIT_MS))};
    // The same wait goes into the parameters and to the call itself, so the two must stay equal.
    // p.wait_ms is always filled just above, which makes the dereference valid.
    auto reply = bind::call(bind::operation_await, *socket, p, *p.wait_ms);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const bool is_download = is_string(*reply, "method", "tool.download");
    const bool completed = is_string(*reply, "state", "completed");
    if (auto out = m.get<std::string>("out")) {
        // This test needs the reply's method, so it comes after the wait; the reply is then not
        // printed. A download that has not completed passes through without saving, and the same
        // command can be run again later.
        if (!is_download)
            return std::unexpected(CliError(ipc_client::local_error("--out is only supported for download operations")));
        if (completed) {
            // A missing result has become null here, so it ends in the same error as a missing or
            // non-string transfer_id.
            const auto& result = (*reply)["result"];
            auto id = result.is_object() ? result.find("transfer_id") : result.end();
            if (!result.is_object() || id == result.end() || !id->is_string())
                return std::unexpected(CliError(ipc_client::local_error("completed download has no retained transfer id")));
            // The transfer stays with the session, so the same bytes can be saved again.
            auto saved = download::save_retained_download(*socket, id->get<std::string>(), *out, m.flag("overwrite"));
            if (!saved) return std::unexpected(std::move(saved.error()));
            auto& r = result_object(*reply);
            // Added only after the save has succeeded. JSON text has to be UTF-8 while a path need
            // not be, so the printed path may differ from the one used for saving.
            r["path"] = args::lossy_utf8(*out);
            r["saved"] = true;
        }
    } else if (is_download && completed) {
        auto& r = result_object(*reply);
        r["saved"] = false;
        r["save_hint"] = std::string(save_hint);
    }
    print_pretty(*reply);
    return {};
}

std::expected<void, CliError> run_cancel(const args::Matches& m) {
    auto socket = ensure_daemon::daemon_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    pt::OperationParams p{text_of(m, "session"), text_of(m, "operation_id"), std::nullopt};
    auto reply = bind::call(bind::operation_cancel, *socket, p);
    if (!reply) return std::unexpected(std::move(reply.error()));
    print_pretty(*reply);
    return {};
}

}  // namespace

// Dereferences the nested match unchecked, so the parser must have required one. Any name other
// than accept and dismiss ends in the status query. An absent accept text stays empty as an
// optional and does not turn into "".
std::expected<void, CliError> dispatch_dialog(const args::Matches& sub) {
    const args::Matches& m = *sub.sub;
    if (m.name == "accept")
        return bind::dialog_decision(protocol::Method::ToolDialogAccept, text_of(m, "session"), text_of(m, "dialog_id"),
                                     m.get<std::string>("text"));
    if (m.name == "dismiss")
        return bind::dialog_decision(protocol::Method::ToolDialogDismiss, text_of(m, "session"), text_of(m, "dialog_id"),
                                     std::nullopt);
    // This command adds no context to a failed daemon start.
    auto info = ensure_daemon::ensure_daemon();
    if (!info) return std::unexpected(CliError(std::move(info.error())));
    pt::DialogStatusParams p{text_of(m, "session"), m.get<std::int64_t>("tab_id")};
    auto reply = bind::call(bind::dialog_status, info->sock_path, p);
    if (!reply) return std::unexpected(std::move(reply.error()));
    print_pretty(*reply);
    return {};
}

// Every name other than await cancels, so a further nested sub-command needs its own branch ahead
// of the last line.
std::expected<void, CliError> dispatch_operation(const args::Matches& sub) {
    const args::Matches& m = *sub.sub;
    if (m.name == "await") return run_await(m);
    return run_cancel(m);
}

}  // namespace tolva::cli::dialog_control
