#pragma once
// Argument decoding for the command table: named arguments read one after another in the
// table's order, the first failure being the whole answer; records read through the record
// codec, with the record reader's own texts.
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "desktop/framework/core/invoke.hpp"

namespace desktop::app::commands {

template <class T>
concept DeclaredRecord = requires { common::json::Record<T>::fields; };

// A record whose reader belongs to a subsystem that is not built yet: it must be an object
// or an array (the shapes every record reader takes), and is kept as the value it was.
template <std::size_t N>
struct FixedName {
    char text[N];
    constexpr FixedName(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

template <FixedName Name>
struct OpaqueRecord {
    static constexpr std::string_view name = Name.view();
    nlohmann::json value;
};

// Decodes the named arguments in order; the error is the complete rejection text.
template <class... T, std::size_t... I>
std::expected<std::tuple<T...>, std::string> decode_impl(const fw::Invocation& inv,
                                                         const std::array<std::string_view, sizeof...(T)>& keys,
                                                         std::index_sequence<I...>) {
    std::tuple<std::optional<T>...> slots;
    std::string error;
    bool ok = true;
    (void)((ok && [&] {
        auto r = fw::arg<T>(inv, keys[I]);
        if (!r) {
            ok = false;
            error = std::move(r.error());
            return false;
        }
        std::get<I>(slots).emplace(std::move(*r));
        return true;
    }()) && ...);
    if (!ok) return std::unexpected(std::move(error));
    return std::tuple<T...>{std::move(*std::get<I>(slots))...};
}

template <class... T>
std::expected<std::tuple<T...>, std::string> decode(const fw::Invocation& inv,
                                                    const std::array<std::string_view, sizeof...(T)>& keys) {
    return decode_impl<T...>(inv, keys, std::index_sequence_for<T...>{});
}

}  // namespace desktop::app::commands

namespace fw {

template <class T>
struct ArgReader<T, std::enable_if_t<desktop::app::commands::DeclaredRecord<T>>> {
    static std::expected<T, std::string> read(const nlohmann::json& v) {
        auto r = common::json::from_value<T>(v);
        if (!r) return std::unexpected(std::move(r.error().message));
        return std::move(*r);
    }
};

template <desktop::app::commands::FixedName Name>
struct ArgReader<desktop::app::commands::OpaqueRecord<Name>> {
    static std::expected<desktop::app::commands::OpaqueRecord<Name>, std::string> read(const nlohmann::json& v) {
        if (!v.is_object() && !v.is_array()) {
            return std::unexpected(detail::invalid_type(v, "struct " + std::string(Name.view())));
        }
        return desktop::app::commands::OpaqueRecord<Name>{v};
    }
};

}  // namespace fw
