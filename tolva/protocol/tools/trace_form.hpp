#pragma once
// What the steps of both recorded-trace versions share: a step is one object whose `op` names
// its kind beside the common members and the kind's own members. Steps are read from the
// generic value of the trace, own members before common ones, so that the reported fault is the
// same whatever order the members came in.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"

namespace tolva::protocol::tools::trace_form {

// "invalid type: <found>, expected <what>" for a generic value.
std::string invalid_type(const nlohmann::json& found, std::string_view expected);

// Inside a step an enumerated word may also come as {"word": {}}; the codec's enumeration form
// takes {"word": null}. Answers the step with such members rewritten when it holds any (`words`:
// the keys of its enumerated members; `modifiers` holds a list of them), else nothing.
std::optional<nlohmann::json> with_unit_content(const nlohmann::json& step, std::span<const std::string_view> words);

// Reads the step `value` of the union `union_name`, whose kinds are named by the enumeration
// Op in the order of Variant's alternatives; `kinds` names the alternatives in error texts.
template <class Op, class Variant, class Common>
std::expected<void, std::string> read_step(const nlohmann::json& value, std::string_view union_name,
                                           std::span<const std::string_view> kinds,
                                           std::span<const std::string_view> words, Common& common, Variant& out) {
    namespace cj = common::json;
    auto read_op = [&](const nlohmann::json& op) -> std::expected<std::size_t, std::string> {
        if (!op.is_string()) return std::unexpected(invalid_type(op, "variant identifier"));
        auto word = cj::parse_enum<Op>(op.get_ref<const std::string&>());
        if (!word) return std::unexpected(std::move(word.error().message));
        return static_cast<std::size_t>(*word);
    };
    if (value.is_array()) {
        // A step is never read by position; its first element still has to name a kind.
        if (value.empty()) return std::unexpected(cj::msg::missing_field("op"));
        auto index = read_op(value.front());
        if (!index) return std::unexpected(std::move(index.error()));
        return std::unexpected(cj::msg::invalid_type(
            "sequence", "struct variant " + std::string(union_name) + "::" + std::string(kinds[*index])));
    }
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "internally tagged enum " + std::string(union_name)));
    auto op = value.find("op");
    if (op == value.end()) return std::unexpected(cj::msg::missing_field("op"));
    auto index = read_op(*op);
    if (!index) return std::unexpected(std::move(index.error()));

    auto rewritten = with_unit_content(value, words);
    const nlohmann::json& members = rewritten ? *rewritten : value;
    std::expected<void, std::string> result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((*index == I && (result = [&]() -> std::expected<void, std::string> {
              auto own = cj::from_value<std::variant_alternative_t<I, Variant>>(members);
              if (!own) return std::unexpected(std::move(own.error().message));
              out.template emplace<I>(std::move(*own));
              return {};
          }(), true)) || ...);
    }(std::make_index_sequence<std::variant_size_v<Variant>>{});
    if (!result) return result;
    auto shared = cj::from_value<Common>(members);
    if (!shared) return std::unexpected(std::move(shared.error().message));
    common = std::move(*shared);
    return {};
}

// Writes a step: `op`, the common members, then the kind's own members.
template <class Op, class Sink, class Variant, class Common>
void write_step(Sink& sink, const Common& common, const Variant& op) {
    static constexpr auto& words = common::json::Enum<Op>::values;
    sink.begin_object();
    sink.key("op");
    sink.string(words[op.index()].second);
    common::json::write_members(sink, common);
    std::visit([&](const auto& own) { common::json::write_members(sink, own); }, op);
    sink.end_object();
}

// Reads the next value as a generic value and hands it to `decode`, whose error text becomes the
// read's error. A value source gives its value in place, without a copy.
template <class Src, class T, class Decode>
std::expected<void, common::json::Error> read_generic(Src& src, T& out, Decode decode) {
    const nlohmann::json* value = nullptr;
    nlohmann::json local;
    if constexpr (std::is_same_v<Src, common::json::ValueSource>) {
        auto v = src.view_value();
        if (!v) return std::unexpected(std::move(v.error()));
        value = *v;
    } else {
        if (auto r = src.read_value(local); !r) return r;
        value = &local;
    }
    auto decoded = decode(*value);
    if (!decoded) return std::unexpected(src.error(std::move(decoded.error())));
    out = std::move(*decoded);
    return {};
}

template <class Src, class Step>
std::expected<void, common::json::Error> read_step_from(Src& src, Step& out) {
    return read_generic(src, out, [](const nlohmann::json& value) { return Step::deserialize(value); });
}

}  // namespace tolva::protocol::tools::trace_form
