#pragma once
// The outcome of a failed command, its exit code, and how it and command-line parse errors are
// printed: text on standard error, or one JSON object on standard output.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/cli/args/parser.hpp"
#include "tolva/ipc_client/error.hpp"
#include "tolva/protocol/error.hpp"

namespace tolva::cli {

using protocol::ErrorCode;
using LocalError = ipc_client::LocalError;

// The text of the refused automatic daemon start; recognised inside a local error's chain.
inline constexpr std::string_view daemon_start_failure_text =
    "automatic daemon startup is disabled (TOLVA_AUTO_START=0); restore the daemon in its owning "
    "environment with its original configuration";

struct CliError {
    struct Rpc {
        ErrorCode code = ErrorCode::ProtocolError;
        std::string message;
        std::optional<nlohmann::json> data;
        std::optional<std::string> source;  // the underlying error's text
    };
    // The command already printed its error; only the exit code remains.
    struct Rendered {
        ErrorCode code = ErrorCode::ProtocolError;
        std::string message;
    };
    // The command already printed everything and chose its exit code.
    struct RenderedExit {
        std::uint8_t exit_code = 1;
    };
    struct Local {
        LocalError error;
    };

    std::variant<Rpc, Rendered, RenderedExit, Local> value;

    CliError(Rpc v) : value(std::move(v)) {}
    CliError(Rendered v) : value(std::move(v)) {}
    CliError(RenderedExit v) : value(v) {}
    CliError(Local v) : value(std::move(v)) {}
    CliError(LocalError e) : value(Local{std::move(e)}) {}
    CliError(protocol::RpcError e) : value(Rpc{e.code, std::move(e.message), std::move(e.data), std::nullopt}) {}

    // The display text: Rpc and Rendered their message, RenderedExit a fixed text, Local the
    // whole context chain joined by ": ".
    std::string message() const;
    // The underlying cause, for error-chain walkers.
    std::optional<std::string> cause() const;
    std::uint8_t exit_code() const;
};

// Wraps a local error in a further context phrase, outermost first.
LocalError with_context(LocalError error, std::string context);
// The local error of a refused automatic daemon start (no context added).
LocalError auto_start_disabled_error();
// Whether the local error is, or wraps, the refused automatic daemon start.
bool is_daemon_start_failure(const LocalError& error);

// Whether the local error is a failure to reach the daemon (no daemon, no socket, no answer):
// only those get the "is the daemon running?" hint.
bool is_daemon_reach_failure(const LocalError& error);

std::uint8_t exit_code_for(ErrorCode code);

struct HintInfo {
    std::string_view summary;
    std::string_view hint;
};
// The summary and hint of a daemon error, chosen by its code and the "reason" of its data.
HintInfo info_for_error(ErrorCode code, const nlohmann::json* data);

// Extra lines a command adds under its rendered text error.
class RenderExtras {
public:
    virtual ~RenderExtras() = default;
    virtual std::expected<void, std::string> write_extras(std::FILE* out) = 0;
};

struct Streams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

inline constexpr std::string_view default_local_hint =
    "is the daemon running? try `tolva daemon start` or `tolva status`";
inline constexpr std::string_view parse_error_hint =
    "check your command arguments; run `tolva <cmd> --help` to see the expected format";
inline constexpr std::string_view misplaced_option_tip =
    "--session and --tab-id are command-specific options; place them after a subcommand that supports "
    "them, e.g. `tolva click --session <id> --tab-id <tab> --selector '#submit'`; run `tolva <cmd> "
    "--help` for supported options";

// The JSON error object, pretty-printed with two-space indentation (no trailing newline).
std::string json_error_object(const CliError& error, std::uint8_t exit_code, std::optional<std::string_view> hint);

// Prints the error and returns the exit code.
std::uint8_t render_with_extras(const CliError& error, bool json, RenderExtras* extras = nullptr,
                                Streams streams = {});

// Prints a command-line parse error (or help/version) and returns the exit code. `arguments`
// is the raw argument list, the program path first; `root` the root command it was parsed with.
std::uint8_t render_parse_error(args::ParseError error, const std::vector<std::string>& arguments,
                                const args::Command& root, Streams streams = {});

// The JSON "message" of a parse error: the first paragraph of its plain text on one line.
std::string parse_error_message(const args::ParseError& error);

}  // namespace tolva::cli

// Binds `var` to the value of an expected-returning `expr`, or returns its error from the
// enclosing function.
#define TRY_ASSIGN(var, expr)                                         \
    auto var##_r = (expr);                                            \
    if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)
