#pragma once
// Shared pieces of the wire forms of tool records. A parameter record becomes a generic JSON
// object whose keys are held, and written, in ascending byte order; absent optional members are
// left out.

#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"

namespace tolva::protocol {

// The generic object of a record (keys sorted, absent optional members left out).
template <class T>
nlohmann::json encode_object(const T& record) {
    return common::json::to_value(record);
}

namespace wire_detail {
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace wire_detail

// Writes a record's members like the codec does, but also leaves out lists that are empty:
// for replies whose lists are only written when something happened.
template <class Sink, class T>
void write_members_omitting_empty(Sink& sink, const T& value) {
    using common::json::Record;
    std::apply([&](const auto&... f) {
        auto one = [&](const auto& field) {
            const auto& member = value.*(field.member);
            using M = std::remove_cvref_t<decltype(member)>;
            if constexpr (common::json::detail::is_optional<M>::value) {
                if (!member) return;
            } else if constexpr (wire_detail::is_vector<M>::value) {
                if (field.presence != common::json::Presence::Required && member.empty()) return;
            }
            sink.key(field.name);
            common::json::write_any(sink, member);
        };
        (one(f), ...);
    }, Record<T>::fields);
}

}  // namespace tolva::protocol
