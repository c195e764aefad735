#include "tolva/cli/call/bindings.hpp"

#include <cstdio>

#include "common/json/codec.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/protocol/tools/dialog.hpp"

namespace tolva::cli::business_rpc::bindings {

std::expected<void, CliError> dialog_decision(Method method, std::string session_id, std::string dialog_id,
                                              std::optional<std::string> text) {
    // Its own start failure is returned as it is, without the usual context.
    auto info = ensure_daemon::ensure_daemon();
    if (!info) return std::unexpected(CliError(std::move(info.error())));
    protocol::tools::DialogDecisionParams params{std::move(session_id), std::move(dialog_id), std::move(text)};
    const auto& row = method == Method::ToolDialogAccept ? dialog_accept : dialog_dismiss;
    auto result = call(row, info->sock_path, params);
    if (!result) return std::unexpected(std::move(result.error()));
    std::string out = common::json::write(*result, common::json::Style::Pretty);
    out.push_back('\n');
    (void)std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace tolva::cli::business_rpc::bindings
