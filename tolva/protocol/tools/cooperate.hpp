#pragma once
// Action expectations (facts about the page that must still hold just before an input is
// delivered) and the params of tool.cooperate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json/codec.hpp"

namespace tolva::protocol::tools {

// Which fact of the target element an expectation checks.
enum class ExpectationField : std::uint8_t { Text, Value, Checked, Attribute, Exists };

// The value a fact must have: a text, a boolean, or null (for an attribute: absent).
struct ExpectedValue {
    std::variant<std::string, bool, std::monostate> value;
    bool operator==(const ExpectedValue&) const = default;
};

inline constexpr std::size_t MAX_EXPECTATIONS = 16;
inline constexpr std::size_t MAX_EXPECTATION_TARGET_CHARS = 1024;
inline constexpr std::size_t MAX_EXPECTATION_ATTRIBUTE_CHARS = 256;

// Compared literally: no script, no patterns, no white-space normalisation.
struct ActionExpectation {
    std::string target;  // a snapshot reference ("@e1") or a CSS selector
    ExpectationField field = ExpectationField::Text;
    ExpectedValue equals;
    std::optional<std::string> attribute;  // only with the attribute field

    // Nothing for a valid expectation, else the first broken rule's message.
    std::expected<void, std::string> validate() const;

    bool operator==(const ActionExpectation&) const = default;
};

// The text of the --expect option: a JSON array of at most 16 expectations, each valid.
std::expected<std::vector<ActionExpectation>, std::string> parse_expectations(std::string_view text);

enum class CooperateAction : std::uint8_t { Enable, Status, Sync, Wait };

enum class ControlPolicy : std::uint8_t { Auto, Strict, Target };

inline constexpr std::uint64_t MAX_COOPERATE_WAIT_MS = 25000;

// Params of tool.cooperate.
struct CooperateParams {
    std::optional<ControlPolicy> control_policy;  // sync and enable only
    std::string session_id;
    CooperateAction action = CooperateAction::Status;
    std::optional<std::int64_t> tab_id;
    std::optional<std::uint64_t> timeout_ms;  // for wait; at most 25000
    std::optional<std::uint32_t> max_tokens;

    // "cooperation wait is bounded to 25000ms" when timeout_ms is above the bound.
    std::expected<void, std::string> validate() const;

    bool operator==(const CooperateParams&) const = default;
};

}  // namespace tolva::protocol::tools

namespace common::json {

template <>
struct Enum<tolva::protocol::tools::ExpectationField> {
    using E = tolva::protocol::tools::ExpectationField;
    static constexpr std::string_view name = "ExpectationField";
    static constexpr std::array<std::pair<E, std::string_view>, 5> values{{{E::Text, "text"},
                                                                           {E::Value, "value"},
                                                                           {E::Checked, "checked"},
                                                                           {E::Attribute, "attribute"},
                                                                           {E::Exists, "exists"}}};
};

template <>
struct Enum<tolva::protocol::tools::CooperateAction> {
    using E = tolva::protocol::tools::CooperateAction;
    static constexpr std::string_view name = "CooperateAction";
    static constexpr std::array<std::pair<E, std::string_view>, 4> values{
        {{E::Enable, "enable"}, {E::Status, "status"}, {E::Sync, "sync"}, {E::Wait, "wait"}}};
};

template <>
struct Enum<tolva::protocol::tools::ControlPolicy> {
    using E = tolva::protocol::tools::ControlPolicy;
    static constexpr std::string_view name = "ControlPolicy";
    static constexpr std::array<std::pair<E, std::string_view>, 3> values{
        {{E::Auto, "auto"}, {E::Strict, "strict"}, {E::Target, "target"}}};
};

// Untagged: a string, else a boolean, else null.
template <>
struct Codec<tolva::protocol::tools::ExpectedValue> {
    using V = tolva::protocol::tools::ExpectedValue;
    template <class Src>
    static std::expected<void, Error> read(Src& src, V& out) {
        auto k = src.peek();
        if (!k) return std::unexpected(std::move(k.error()));
        switch (*k) {
            case Kind::String: {
                std::string s;
                if (auto r = src.read_string(s); !r) return r;
                out.value = std::move(s);
                return {};
            }
            case Kind::Bool: {
                auto b = src.read_bool();
                if (!b) return std::unexpected(std::move(b.error()));
                out.value = *b;
                return {};
            }
            case Kind::Null:
                out.value = std::monostate{};
                return src.read_null();
            default:
                break;
        }
        // The whole value is consumed first so the position points past it.
        if (auto r = src.skip_value(); !r) return r;
        return std::unexpected(src.error(msg::untagged_mismatch("ExpectedValue")));
    }
    template <class Sink>
    static void write(Sink& sink, const V& v) {
        if (auto s = std::get_if<std::string>(&v.value))
            sink.string(*s);
        else if (auto b = std::get_if<bool>(&v.value))
            sink.boolean(*b);
        else
            sink.null();
    }
};

template <>
struct Record<tolva::protocol::tools::ActionExpectation> {
    using R = tolva::protocol::tools::ActionExpectation;
    static constexpr std::string_view name = "ActionExpectation";
    static constexpr bool deny_unknown = true;
    static constexpr auto fields = std::tuple{required("target", &R::target), required("field", &R::field),
                                              required("equals", &R::equals), optional("attribute", &R::attribute)};
};

template <>
struct Record<tolva::protocol::tools::CooperateParams> {
    using R = tolva::protocol::tools::CooperateParams;
    static constexpr std::string_view name = "CooperateParams";
    static constexpr auto fields = std::tuple{
        optional("control_policy", &R::control_policy), required("session_id", &R::session_id),
        required("action", &R::action),                 optional("tab_id", &R::tab_id),
        optional("timeout_ms", &R::timeout_ms),         optional("max_tokens", &R::max_tokens)};
    static std::expected<void, std::string> validate(const R& v) { return v.validate(); }
};

}  // namespace common::json
