#include "tolva/protocol/tools/dialog.hpp"

namespace tolva::protocol::tools {

std::expected<std::uint32_t, std::string> OperationParams::effective_wait_ms() const {
    if (!wait_ms) return DEFAULT_OPERATION_WAIT_MS;
    if (*wait_ms > MAX_OPERATION_WAIT_MS) return std::unexpected(std::string("wait_ms must be 0..60000"));
    return *wait_ms;
}

namespace {

// The members every reply carries, read by the ordinary record rules.
struct ReplyHead {
    std::string operation_id;
    Method method = Method::ToolDownload;
    OperationState state = OperationState::Running;
    std::optional<RpcError> error;
};

}  // namespace
}  // namespace tolva::protocol::tools

template <>
struct common::json::Record<tolva::protocol::tools::ReplyHead> {
    using R = tolva::protocol::tools::ReplyHead;
    static constexpr std::string_view name = "OperationAwaitReply";
    static constexpr auto fields = std::tuple{
        common::json::required("operation_id", &R::operation_id), common::json::required("method", &R::method),
        common::json::required("state", &R::state), common::json::optional("error", &R::error)};
};

namespace tolva::protocol::tools::detail {

std::expected<OperationAwaitReply, common::json::Error> read_operation_await_reply(const nlohmann::json& value) {
    auto head = common::json::from_value<ReplyHead>(value);
    if (!head) return std::unexpected(std::move(head.error()));
    OperationAwaitReply out;
    out.operation_id = std::move(head->operation_id);
    out.method = head->method;
    switch (head->state) {
        case OperationState::Running:
            out.outcome = OperationAwaitReply::Running{};
            break;
        case OperationState::Failed:
            if (!head->error) return std::unexpected(common::json::Error{common::json::msg::missing_field("error")});
            out.outcome = OperationAwaitReply::Failed{std::move(*head->error)};
            break;
        case OperationState::Completed: {
            // A null result is a result: the method's own answer may be null.
            auto it = value.find("result");
            if (it == value.end())
                return std::unexpected(common::json::Error{common::json::msg::missing_field("result")});
            out.outcome = OperationAwaitReply::Completed{*it};
            break;
        }
    }
    return out;
}

}  // namespace tolva::protocol::tools::detail

COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::JavaScriptDialogInfo)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::DialogStatusParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::DialogDecisionParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::OperationParams)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::tools::OperationAwaitReply)
