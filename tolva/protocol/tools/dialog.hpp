#pragma once
// Page dialogs as the extension reports them, the params of the dialog tools, and the
// suspended-operation calls that the daemon answers itself.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/protocol/error.hpp"
#include "tolva/protocol/method.hpp"

namespace tolva::protocol::tools {

enum class DialogType : std::uint8_t { Alert, Confirm, Prompt, BeforeUnload };

enum class DialogDecision : std::uint8_t { Accepted, Dismissed };

// One native page dialog; every action and page-reading result lists the dialogs pending on its
// tab under "dialogs".
struct JavaScriptDialogInfo {
    std::int64_t tab_id = 0;
    DialogType type = DialogType::Alert;
    std::string message;
    std::optional<std::string> url;
    std::optional<std::string> default_prompt;
    std::optional<bool> has_browser_handler;
    DialogDecision handled = DialogDecision::Accepted;
    std::uint64_t sequence = 0;
    bool operator==(const JavaScriptDialogInfo&) const = default;
};

// Params of tool.dialog_status.
struct DialogStatusParams {
    std::string session_id;
    std::optional<std::int64_t> tab_id;
    bool operator==(const DialogStatusParams&) const = default;
};

// Params of tool.dialog_accept and tool.dialog_dismiss.
struct DialogDecisionParams {
    std::string session_id;
    std::string dialog_id;
    // Only accepting a prompt uses it: absent keeps the prompt's default, "" submits empty input.
    std::optional<std::string> text;
    bool operator==(const DialogDecisionParams&) const = default;
};

inline constexpr std::uint32_t DEFAULT_OPERATION_WAIT_MS = 10000;
inline constexpr std::uint32_t MAX_OPERATION_WAIT_MS = 60000;

// Params of tool.operation_await and tool.operation_cancel.
struct OperationParams {
    std::string session_id;
    std::string operation_id;
    std::optional<std::uint32_t> wait_ms;

    // How long an await waits: the default when absent; above the bound it is refused with
    // "wait_ms must be 0..60000" before any wait starts.
    std::expected<std::uint32_t, std::string> effective_wait_ms() const;

    bool operator==(const OperationParams&) const = default;
};

enum class OperationState : std::uint8_t { Running, Failed, Completed };

// The daemon's reply to tool.operation_await. The state decides the one further member:
// none while running, "error" when failed, "result" (any JSON, null included) when completed.
struct OperationAwaitReply {
    struct Running {
        bool operator==(const Running&) const = default;
    };
    struct Failed {
        RpcError error;
        bool operator==(const Failed&) const = default;
    };
    struct Completed {
        nlohmann::json result;
        bool operator==(const Completed&) const = default;
    };

    std::string operation_id;
    Method method = Method::ToolDownload;
    std::variant<Running, Failed, Completed> outcome;

    OperationState state() const { return static_cast<OperationState>(outcome.index()); }
    bool operator==(const OperationAwaitReply&) const = default;
};

}  // namespace tolva::protocol::tools

template <>
struct common::json::Enum<tolva::protocol::tools::DialogType> {
    using E = tolva::protocol::tools::DialogType;
    static constexpr std::string_view name = "DialogType";
    static constexpr std::array<std::pair<E, std::string_view>, 4> values{{
        {E::Alert, "alert"},
        {E::Confirm, "confirm"},
        {E::Prompt, "prompt"},
        {E::BeforeUnload, "beforeunload"},
    }};
};

template <>
struct common::json::Enum<tolva::protocol::tools::DialogDecision> {
    using E = tolva::protocol::tools::DialogDecision;
    static constexpr std::string_view name = "DialogDecision";
    static constexpr std::array<std::pair<E, std::string_view>, 2> values{{
        {E::Accepted, "accepted"},
        {E::Dismissed, "dismissed"},
    }};
};

template <>
struct common::json::Enum<tolva::protocol::tools::OperationState> {
    using E = tolva::protocol::tools::OperationState;
    static constexpr std::string_view name = "OperationState";
    static constexpr std::array<std::pair<E, std::string_view>, 3> values{{
        {E::Running, "running"},
        {E::Failed, "failed"},
        {E::Completed, "completed"},
    }};
};

template <>
struct common::json::Record<tolva::protocol::tools::JavaScriptDialogInfo> {
    using R = tolva::protocol::tools::JavaScriptDialogInfo;
    static constexpr std::string_view name = "JavaScriptDialogInfo";
    static constexpr auto fields = std::tuple{
        common::json::required("tab_id", &R::tab_id),
        common::json::required("type", &R::type),
        common::json::required("message", &R::message),
        common::json::optional("url", &R::url),
        common::json::optional("default_prompt", &R::default_prompt),
        common::json::optional("has_browser_handler", &R::has_browser_handler),
        common::json::required("handled", &R::handled),
        common::json::required("sequence", &R::sequence)};
};

template <>
struct common::json::Record<tolva::protocol::tools::DialogStatusParams> {
    using R = tolva::protocol::tools::DialogStatusParams;
    static constexpr std::string_view name = "DialogStatusParams";
    static constexpr auto fields =
        std::tuple{common::json::required("session_id", &R::session_id), common::json::optional("tab_id", &R::tab_id)};
};

template <>
struct common::json::Record<tolva::protocol::tools::DialogDecisionParams> {
    using R = tolva::protocol::tools::DialogDecisionParams;
    static constexpr std::string_view name = "DialogDecisionParams";
    static constexpr auto fields = std::tuple{common::json::required("session_id", &R::session_id),
                                              common::json::required("dialog_id", &R::dialog_id),
                                              common::json::optional("text", &R::text)};
};

template <>
struct common::json::Record<tolva::protocol::tools::OperationParams> {
    using R = tolva::protocol::tools::OperationParams;
    static constexpr std::string_view name = "OperationParams";
    static constexpr auto fields = std::tuple{common::json::required("session_id", &R::session_id),
                                              common::json::required("operation_id", &R::operation_id),
                                              common::json::optional("wait_ms", &R::wait_ms)};
};

namespace tolva::protocol::tools::detail {
// Reads the reply from a generic value; failures carry no position.
std::expected<OperationAwaitReply, common::json::Error> read_operation_await_reply(const nlohmann::json& value);
}  // namespace tolva::protocol::tools::detail

// Tagged by "state"; the tag decides which further member is read and written.
template <>
struct common::json::Codec<tolva::protocol::tools::OperationAwaitReply> {
    using R = tolva::protocol::tools::OperationAwaitReply;
    template <class Src>
    static std::expected<void, Error> read(Src& src, R& out) {
        auto k = src.peek();
        if (!k) return std::unexpected(std::move(k.error()));
        if (*k != Kind::Object) return std::unexpected(src.invalid_type("struct OperationAwaitReply"));
        nlohmann::json value;
        if (auto r = src.read_value(value); !r) return r;
        auto reply = tolva::protocol::tools::detail::read_operation_await_reply(value);
        if (!reply) return std::unexpected(src.error(std::move(reply.error().message)));
        out = std::move(*reply);
        return {};
    }
    template <class Sink>
    static void write(Sink& sink, const R& v) {
        sink.begin_object();
        sink.key("operation_id");
        sink.string(v.operation_id);
        sink.key("method");
        write_any(sink, v.method);
        sink.key("state");
        write_any(sink, v.state());
        if (auto f = std::get_if<R::Failed>(&v.outcome)) {
            sink.key("error");
            write_any(sink, f->error);
        } else if (auto c = std::get_if<R::Completed>(&v.outcome)) {
            sink.key("result");
            sink.value(c->result);
        }
        sink.end_object();
    }
};

// The codecs of these records are compiled once, in dialog.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::JavaScriptDialogInfo)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DialogStatusParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::DialogDecisionParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::OperationParams)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::OperationAwaitReply)
