#pragma once
// What a page does rather than what it shows: evaluating one expression in the tab, and bounded
// slices of the console messages and network events captured for it, addressed by a sequence
// cursor (entries with a sequence above `since`; `next_since` continues).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/protocol/tools/dialog.hpp"

namespace tolva::protocol::tools {

enum class ConsoleEntryKind : std::uint8_t { Console, Exception, Log };

enum class NetworkEntryKind : std::uint8_t { Response, Failure };

// Params of tool.evaluate. The browser side takes both booleans as true when absent.
struct EvaluateParams {
    std::string session_id;
    std::string expression;
    std::optional<std::int64_t> tab_id;
    std::optional<bool> await_promise;
    std::optional<bool> return_by_value;
    std::optional<std::uint32_t> timeout_ms;
    bool operator==(const EvaluateParams&) const = default;
};

// The exception an expression threw.
struct EvaluateError {
    std::string text;
    std::optional<std::int64_t> line;
    std::optional<std::int64_t> column;
    bool operator==(const EvaluateError&) const = default;
};

// Result of tool.evaluate. A throw is a successful call with `ok` false.
struct EvaluateResult {
    bool ok = false;
    std::int64_t tab_id = 0;
    std::optional<nlohmann::json> value;  // a JSON null reads as no value
    std::optional<EvaluateError> error;
    std::vector<JavaScriptDialogInfo> dialogs;
    bool operator==(const EvaluateResult&) const = default;
};

// Params of tool.console.
struct ConsoleParams {
    std::string session_id;
    std::optional<std::int64_t> tab_id;
    std::optional<std::uint64_t> since;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> max_text_chars;
    std::optional<bool> include_stack;
    bool operator==(const ConsoleParams&) const = default;
};

// Params of tool.network; `max_text_chars` limits each URL and error text.
struct NetworkParams {
    std::string session_id;
    std::optional<std::int64_t> tab_id;
    std::optional<std::uint64_t> since;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> max_text_chars;
    bool operator==(const NetworkParams&) const = default;
};

struct ConsoleStackFrame {
    std::optional<std::string> function_name;
    std::optional<std::string> url;
    std::optional<std::int64_t> line;
    std::optional<std::int64_t> column;
    bool operator==(const ConsoleStackFrame&) const = default;
};

struct ConsoleEntry {
    std::uint64_t sequence = 0;
    ConsoleEntryKind kind = ConsoleEntryKind::Console;
    std::string level;
    std::string text;
    std::optional<std::string> url;
    std::optional<std::int64_t> line;
    std::optional<std::int64_t> column;
    std::optional<double> timestamp;
    std::vector<ConsoleStackFrame> stack_trace;
    bool truncated = false;
    bool operator==(const ConsoleEntry&) const = default;
};

struct NetworkEntry {
    std::uint64_t sequence = 0;
    NetworkEntryKind kind = NetworkEntryKind::Response;
    std::optional<std::string> method;
    std::optional<std::string> url;
    std::optional<std::uint32_t> status;
    std::optional<std::string> status_text;
    std::optional<std::string> mime_type;
    std::optional<std::string> resource_type;
    std::optional<std::string> error_text;
    std::optional<double> timestamp;
    bool truncated = false;
    bool operator==(const NetworkEntry&) const = default;
};

// Result of tool.console.
struct ConsoleResult {
    std::int64_t tab_id = 0;
    std::vector<ConsoleEntry> entries;
    std::uint64_t next_since = 0;
    bool truncated = false;
    bool operator==(const ConsoleResult&) const = default;
};

// Result of tool.network.
struct NetworkResult {
    std::int64_t tab_id = 0;
    std::vector<NetworkEntry> entries;
    std::uint64_t next_since = 0;
    bool truncated = false;
    bool operator==(const NetworkResult&) const = default;
};

}  // namespace tolva::protocol::tools

template <>
struct common::json::Enum<tolva::protocol::tools::ConsoleEntryKind> {
    using E = tolva::protocol::tools::ConsoleEntryKind;
    static constexpr std::string_view name = "ConsoleEntryKind";
    static constexpr std::array values{std::pair{E::Console, std::string_view{"console"}},
                                       std::pair{E::Exception, std::string_view{"exception"}},
                                       std::pair{E::Log, std::string_view{"log"}}};
};

template <>
struct common::json::Enum<tolva::protocol::tools::NetworkEntryKind> {
    using E = tolva::protocol::tools::NetworkEntryKind;
    static constexpr std::string_view name = "NetworkEntryKind";
    static constexpr std::array values{std::pair{E::Response, std::string_view{"response"}},
                                       std::pair{E::Failure, std::string_view{"failure"}}};
};

template <>
struct common::json::Record<tolva::protocol::tools::EvaluateParams> {
    using R = tolva::protocol::tools::EvaluateParams;
    static constexpr std::string_view name = "EvaluateParams";
    static constexpr auto fields = std::tuple{required("session_id", &R::session_id),
                                              required("expression", &R::expression),
                                              optional("tab_id", &R::tab_id),
                                              optional("await_promise", &R::await_promise),
                                              optional("return_by_value", &R::return_by_value),
                                              optional("timeout_ms", &R::timeout_ms)};
};

template <>
struct common::json::Record<tolva::protocol::tools::EvaluateError> {
    using R = tolva::protocol::tools::EvaluateError;
    static constexpr std::string_view name = "EvaluateError";
    static constexpr auto fields =
        std::tuple{required("text", &R::text), optional("line", &R::line), optional("column", &R::column)};
};

template <>
struct common::json::Record<tolva::protocol::tools::EvaluateResult> {
    using R = tolva::protocol::tools::EvaluateResult;
    static constexpr std::string_view name = "EvaluateResult";
    static constexpr auto fields = std::tuple{required("ok", &R::ok), required("tab_id", &R::tab_id),
                                              optional("value", &R::value), optional("error", &R::error),
                                              defaulted("dialogs", &R::dialogs)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ConsoleParams> {
    using R = tolva::protocol::tools::ConsoleParams;
    static constexpr std::string_view name = "ConsoleParams";
    static constexpr auto fields =
        std::tuple{required("session_id", &R::session_id), optional("tab_id", &R::tab_id),
                   optional("since", &R::since),           optional("limit", &R::limit),
                   optional("max_text_chars", &R::max_text_chars), optional("include_stack", &R::include_stack)};
};

template <>
struct common::json::Record<tolva::protocol::tools::NetworkParams> {
    using R = tolva::protocol::tools::NetworkParams;
    static constexpr std::string_view name = "NetworkParams";
    static constexpr auto fields =
        std::tuple{required("session_id", &R::session_id), optional("tab_id", &R::tab_id),
                   optional("since", &R::since), optional("limit", &R::limit),
                   optional("max_text_chars", &R::max_text_chars)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ConsoleStackFrame> {
    using R = tolva::protocol::tools::ConsoleStackFrame;
    static constexpr std::string_view name = "ConsoleStackFrame";
    static constexpr auto fields = std::tuple{optional("function_name", &R::function_name), optional("url", &R::url),
                                              optional("line", &R::line), optional("column", &R::column)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ConsoleEntry> {
    using R = tolva::protocol::tools::ConsoleEntry;
    static constexpr std::string_view name = "ConsoleEntry";
    static constexpr auto fields = std::tuple{required("sequence", &R::sequence),
                                              required("kind", &R::kind),
                                              required("level", &R::level),
                                              required("text", &R::text),
                                              optional("url", &R::url),
                                              optional("line", &R::line),
                                              optional("column", &R::column),
                                              optional("timestamp", &R::timestamp),
                                              defaulted("stack_trace", &R::stack_trace),
                                              defaulted("truncated", &R::truncated)};
};

template <>
struct common::json::Record<tolva::protocol::tools::NetworkEntry> {
    using R = tolva::protocol::tools::NetworkEntry;
    static constexpr std::string_view name = "NetworkEntry";
    static constexpr auto fields = std::tuple{required("sequence", &R::sequence),
                                              required("kind", &R::kind),
                                              optional("method", &R::method),
                                              optional("url", &R::url),
                                              optional("status", &R::status),
                                              optional("status_text", &R::status_text),
                                              optional("mime_type", &R::mime_type),
                                              optional("resource_type", &R::resource_type),
                                              optional("error_text", &R::error_text),
                                              optional("timestamp", &R::timestamp),
                                              defaulted("truncated", &R::truncated)};
};

template <>
struct common::json::Record<tolva::protocol::tools::ConsoleResult> {
    using R = tolva::protocol::tools::ConsoleResult;
    static constexpr std::string_view name = "ConsoleResult";
    static constexpr auto fields = std::tuple{required("tab_id", &R::tab_id), defaulted("entries", &R::entries),
                                              required("next_since", &R::next_since),
                                              defaulted("truncated", &R::truncated)};
};

template <>
struct common::json::Record<tolva::protocol::tools::NetworkResult> {
    using R = tolva::protocol::tools::NetworkResult;
    static constexpr std::string_view name = "NetworkResult";
    static constexpr auto fields = std::tuple{required("tab_id", &R::tab_id), defaulted("entries", &R::entries),
                                              required("next_since", &R::next_since),
                                              defaulted("truncated", &R::truncated)};
};

// The codecs of these records are compiled once, in evaluate.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::EvaluateParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::EvaluateError)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::EvaluateResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ConsoleParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::NetworkParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ConsoleStackFrame)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ConsoleEntry)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::NetworkEntry)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::ConsoleResult)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::NetworkResult)
