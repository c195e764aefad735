#pragma once
// The record codec: each record and enumeration is declared once, and reading (from text or
// from a generic value) and writing (to text in declaration order, or to a generic value whose
// keys are then sorted) all derive from that declaration.
//
//   struct Foo { std::string a; std::optional<std::uint32_t> b; std::vector<std::string> c; };
//   template <> struct common::json::Record<Foo> {
//       static constexpr std::string_view name = "Foo";
//       static constexpr bool deny_unknown = false;          // optional, default false
//       static constexpr bool array_needs_all = false;       // optional: the array form must
//                                                            // hold every member, not just
//                                                            // up to the last required one
//       static constexpr bool objects_only = false;          // optional: refuse the array form
//       static constexpr bool array_in_sequence = false;     // optional: a too long array is
//                                                            // "expected N elements in sequence"
//       static constexpr auto fields = std::tuple{
//           common::json::required("a", &Foo::a),
//           common::json::optional("b", &Foo::b),
//           common::json::defaulted("c", &Foo::c)};        // default: the member's initializer
//           // or common::json::sparse("c", &Foo::c): read like defaulted, written only when
//           // it differs from its type's empty value (a true flag, a list with elements)
//       // optional: static std::expected<void, std::string> validate(const Foo&);
//   };
//   enum class Color { Red, Green };
//   template <> struct common::json::Enum<Color> {
//       static constexpr std::string_view name = "Color";
//       static constexpr std::array values{std::pair{Color::Red, std::string_view{"red"}},
//                                          std::pair{Color::Green, std::string_view{"green"}}};
//   };
//
// Hand-shaped types (untagged or tagged unions, types with their own checks) specialise
// Codec<T> with
//   template <class Src> static std::expected<void, Error> read(Src& src, T& out);
//   template <class Sink> static void write(Sink& sink, const T& value);
// where Src is Reader or ValueSource and Sink is Writer or ValueBuilder; inside, read_into and
// write_any handle the members. Errors made with src.error(...) get the position for text.

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/error.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"

namespace common::json {

template <class T>
struct Record;
template <class T>
struct Enum;
template <class T>
struct Codec;

enum class Presence : std::uint8_t { Required, Optional, Defaulted, Sparse };

template <class T, class M>
struct Field {
    using record_type = T;
    using member_type = M;
    std::string_view name;
    M T::*member;
    Presence presence;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class>
inline constexpr bool dependent_false = false;
}  // namespace detail

// Must be present; absent fails with "missing field `name`". Always written.
template <class T, class M>
constexpr Field<T, M> required(std::string_view name, M T::*member) {
    return {name, member, Presence::Required};
}
// Absent or null: not given. Written only when given.
template <class T, class M>
constexpr Field<T, M> optional(std::string_view name, M T::*member) {
    static_assert(detail::is_optional<M>::value, "optional members are std::optional");
    return {name, member, Presence::Optional};
}
// Absent: the member keeps its default initializer; null is refused. Always written.
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view name, M T::*member) {
    return {name, member, Presence::Defaulted};
}

// Absent: the member keeps its default initializer; null is refused. Written only when it is not
// its type's empty value, so a false flag or an empty list is left out.
template <class T, class M>
constexpr Field<T, M> sparse(std::string_view name, M T::*member) {
    return {name, member, Presence::Sparse};
}

template <class T>
concept RecordType = requires {
    Record<T>::name;
    Record<T>::fields;
};
template <class T>
concept EnumType = requires { Enum<T>::values; };
template <class T>
concept CustomType = requires(Writer& w, const T& v) { Codec<T>::write(w, v); };

// Standard base64 bytes (RFC 4648 alphabet, "=" padding) on the wire.
struct Base64 {
    std::vector<std::uint8_t> bytes;
    bool operator==(const Base64&) const = default;
};
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: padding required, no whitespace, unused bits zero. Fails with a reason.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// ---- enumerations ----

template <EnumType T>
constexpr auto enum_names() {
    constexpr auto& values = Enum<T>::values;
    std::array<std::string_view, std::size(values)> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = values[i].second;
    return names;
}

template <EnumType T>
constexpr std::string_view wire_name(T value) {
    for (const auto& [v, name] : Enum<T>::values)
        if (v == value) return name;
    return {};
}

template <EnumType T>
constexpr std::optional<T> enum_from_wire(std::string_view text) {
    for (const auto& [v, name] : Enum<T>::values)
        if (name == text) return v;
    return std::nullopt;
}

// Exact, case-sensitive match of a wire word; "unknown variant `x`, expected ..." otherwise.
template <EnumType T>
std::expected<T, Error> parse_enum(std::string_view text) {
    if (auto v = enum_from_wire<T>(text)) return *v;
    static constexpr auto names = enum_names<T>();
    return std::unexpected(Error{msg::unknown_variant(text, names)});
}

// ---- reading ----

namespace detail {

template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_signed_v<I>) {
        switch (sizeof(I)) {
            case 1: return "i8";
            case 2: return "i16";
            case 4: return "i32";
            default: return "i64";
        }
    } else {
        switch (sizeof(I)) {
            case 1: return "u8";
            case 2: return "u16";
            case 4: return "u32";
            default: return "u64";
        }
    }
}

// Empty when `n` fits I; otherwise the reason ("invalid value: integer `n`, expected u32").
template <class I>
std::optional<std::string> integer_check(const Number& n, I& out) {
    constexpr auto name = integer_name<I>();
    switch (n.type) {
        case Number::Type::Unsigned:
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                return msg::invalid_value(msg::unexpected_unsigned(n.u), name);
            out = static_cast<I>(n.u);
            return std::nullopt;
        case Number::Type::Signed:
            if constexpr (std::is_unsigned_v<I>) {
                return msg::invalid_value(msg::unexpected_signed(n.i), name);
            } else {
                if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
                    return msg::invalid_value(msg::unexpected_signed(n.i), name);
                out = static_cast<I>(n.i);
                return std::nullopt;
            }
        case Number::Type::Float: break;
    }
    // An integer written out beyond 64 bits is still an integer, only out of range.
    if (n.integer_text()) return msg::invalid_value("integer `" + std::string(n.text) + "`", name);
    return msg::invalid_type(msg::unexpected_float(n.f), name);
}

std::size_t find_name(std::span<const std::string_view> names, std::string_view key);

template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

template <RecordType T>
constexpr auto field_names() {
    std::array<std::string_view, field_count<T>> names{};
    std::apply([&](const auto&... f) {
        std::size_t i = 0;
        ((names[i++] = f.name), ...);
    }, Record<T>::fields);
    return names;
}

template <RecordType T>
constexpr auto field_presences() {
    std::array<Presence, field_count<T>> out{};
    std::apply([&](const auto&... f) {
        std::size_t i = 0;
        ((out[i++] = f.presence), ...);
    }, Record<T>::fields);
    return out;
}

template <RecordType T, class Fn>
void visit_field(std::size_t index, Fn&& fn) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((index == I ? (fn(std::get<I>(Record<T>::fields)), 0) : 0), ...);
    }(std::make_index_sequence<field_count<T>>{});
}

template <class T>
constexpr bool deny_unknown() {
    if constexpr (requires { Record<T>::deny_unknown; })
        return Record<T>::deny_unknown;
    else
        return false;
}

template <class T>
constexpr bool array_needs_all() {
    if constexpr (requires { Record<T>::array_needs_all; })
        return Record<T>::array_needs_all;
    else
        return false;
}

template <class T>
constexpr bool objects_only() {
    if constexpr (requires { Record<T>::objects_only; })
        return Record<T>::objects_only;
    else
        return false;
}

template <class T>
constexpr bool array_in_sequence() {
    if constexpr (requires { Record<T>::array_in_sequence; })
        return Record<T>::array_in_sequence;
    else
        return false;
}

// Whether a member is left out of the written object: an optional without a value, or a sparse
// member holding its type's empty value.
template <class F, class M>
bool leave_out(const F& field, const M& member) {
    if constexpr (is_optional<M>::value) {
        if (field.presence == Presence::Optional && !member.has_value()) return true;
    }
    if constexpr (std::equality_comparable<M> && std::is_default_constructible_v<M>) {
        if (field.presence == Presence::Sparse && member == M{}) return true;
    }
    return false;
}

template <class T>
std::string struct_name() {
    return std::string("struct ") + std::string(Record<T>::name);
}

}  // namespace detail

template <class Src, class T>
std::expected<void, Error> read_into(Src& src, T& out);

namespace detail {

template <class Src, class T>
std::expected<void, Error> validate(Src& src, const T& out) {
    if constexpr (requires { Record<T>::validate(out); }) {
        auto v = Record<T>::validate(out);
        if (!v) return std::unexpected(src.error(std::move(v.error())));
    }
    return {};
}

template <class Src, RecordType T>
std::expected<void, Error> read_record(Src& src, T& out) {
    constexpr std::size_t n = field_count<T>;
    static constexpr auto names = field_names<T>();
    static constexpr auto presences = field_presences<T>();
    auto kind = src.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == Kind::Object) {
        if (auto r = src.begin_object(); !r) return r;
        std::array<bool, n> seen{};
        std::string_view key;
        for (;;) {
            auto more = src.next_key(key);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            std::size_t index = find_name(names, key);
            if (index == n) {
                if constexpr (deny_unknown<T>()) return std::unexpected(src.error(msg::unknown_field(key, names)));
                if (auto r = src.skip_value(); !r) return r;
                continue;
            }
            if (seen[index]) return std::unexpected(src.error(msg::duplicate_field(names[index])));
            seen[index] = true;
            std::expected<void, Error> r;
            visit_field<T>(index, [&](const auto& f) { r = read_into(src, out.*(f.member)); });
            if (!r) return r;
        }
        for (std::size_t i = 0; i < n; ++i)
            if (!seen[i] && presences[i] == Presence::Required)
                return std::unexpected(src.error(msg::missing_field(names[i])));
        return validate(src, out);
    }
    if (*kind == Kind::Array && !objects_only<T>()) {
        if (auto r = src.begin_array(); !r) return r;
        std::size_t count = 0;
        for (;;) {
            auto more = src.next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            if (count >= n) {
                // Count the rest so the message names the full length.
                if (auto r = src.skip_value(); !r) return r;
                ++count;
                continue;
            }
            std::expected<void, Error> r;
            visit_field<T>(count, [&](const auto& f) { r = read_into(src, out.*(f.member)); });
            if (!r) return r;
            ++count;
        }
        if (count > n) {
            if constexpr (array_in_sequence<T>())
                return std::unexpected(src.error(msg::invalid_length(
                    count, std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence"))));
            return std::unexpected(src.error(msg::invalid_length(count, "fewer elements in array")));
        }
        for (std::size_t i = count; i < n; ++i)
            if (array_needs_all<T>() || presences[i] == Presence::Required)
                return std::unexpected(src.error(msg::invalid_length(
                    count, struct_name<T>() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements"))));
        return validate(src, out);
    }
    return std::unexpected(src.invalid_type(struct_name<T>()));
}

template <class Src, EnumType T>
std::expected<void, Error> read_enum(Src& src, T& out) {
    static constexpr auto names = enum_names<T>();
    auto kind = src.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == Kind::String) {
        auto s = src.read_string_view();
        if (!s) return std::unexpected(std::move(s.error()));
        auto v = enum_from_wire<T>(*s);
        if (!v) return std::unexpected(src.error(msg::unknown_variant(*s, names)));
        out = *v;
        return {};
    }
    if (*kind == Kind::Object) {
        // {"word": null} names the word as well. An object of any other size is refused as
        // such before its first member is looked at, whatever that member holds.
        {
            Src look = src;
            std::size_t members = 0;
            bool well_formed = static_cast<bool>(look.begin_object());
            std::string_view name;
            while (well_formed) {
                auto more = look.next_key(name);
                if (!more || !*more) {
                    well_formed = static_cast<bool>(more);
                    break;
                }
                ++members;
                well_formed = static_cast<bool>(look.skip_value());
            }
            // A malformed object is left to the read below, which reports where it breaks.
            if (well_formed && members != 1)
                return std::unexpected(look.error(msg::invalid_value("map", "map with a single key")));
        }
        if (auto r = src.begin_object(); !r) return r;
        std::string_view key;
        auto more = src.next_key(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(src.error(msg::invalid_value("map", "map with a single key")));
        auto v = enum_from_wire<T>(key);
        if (!v) return std::unexpected(src.error(msg::unknown_variant(key, names)));
        auto k = src.peek();
        if (!k) return std::unexpected(std::move(k.error()));
        if (*k != Kind::Null) return std::unexpected(src.invalid_type("unit"));
        if (auto r = src.read_null(); !r) return r;
        more = src.next_key(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) return std::unexpected(src.error(msg::invalid_value("map", "map with a single key")));
        out = *v;
        return {};
    }
    return std::unexpected(src.invalid_type("string or map"));
}

}  // namespace detail

// Reads one value of type T from the source (a Reader over text, or a ValueSource).
template <class Src, class T>
std::expected<void, Error> read_into(Src& src, T& out) {
    if constexpr (CustomType<T>) {
        return Codec<T>::read(src, out);
    } else if constexpr (RecordType<T>) {
        return detail::read_record(src, out);
    } else if constexpr (EnumType<T>) {
        return detail::read_enum(src, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        auto k = src.peek();
        if (!k) return std::unexpected(std::move(k.error()));
        if (*k != Kind::Bool) return std::unexpected(src.invalid_type("a boolean"));
        auto b = src.read_bool();
        if (!b) return std::unexpected(std::move(b.error()));
        out = *b;
        return {};
    } else if constexpr (std::is_integral_v<T>) {
        auto k = src.peek();
        if (!k) return std::unexpected(std::move(k.error()));
        if (*k != Kind::Number) return std::unexpected(src.invalid_type(detail::integer_name<T>()));
        auto n = src.read_number();
        if (!n) return std::unexpected(std::move(n.error()));
        if (auto bad = detail::integer_check(*n, out)) return std::unexpected(src.error(std::move(*bad)));
        return {};
    } else if constexpr (std::is_floating_point_v<T>) {
        auto k = src.peek();
        if (!k) return std::unexpected(std::move(k.error()));
        if (*k != Kind::Number) return std::unexpected(src.invalid_type(sizeof(T) == 4 ? "f32" : "f64"));
        auto n = src.read_number();
        if (!n) return std::unexpected(std::move(n.error()));
        switch (n->type) {
            case Number::Type::Unsigned: out = static_cast<T>(n->u); break;
            case Number::Type::Signed: out = static_cast<T>(n->i); break;
            case Number::Type::Float: out = static_cast<T>(n->f); break;
        }
        return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
        auto k = src.peek();
        if (!k) return std::unexpected(std::move(k.error()));
        if (*k != Kind::String) return std::unexpected(src.invalid_type("a string"));
        return src.read_string(out);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return src.read_value(out);
    } else if constexpr (detail::is_optional<T>::value) {
        auto k = src.peek();
        if (!k) return std::unexpected(std::move(k.error()));
        if (*k == Kind::Null) {
            out.reset();
            return src.read_null();
        }
        return read_into(src, out.emplace());
    } else if constexpr (detail::is_vector<T>::value) {
        auto k = src.peek();
        if (!k) return std::unexpected(std::move(k.error()));
        if (*k != Kind::Array) return std::unexpected(src.invalid_type("a sequence"));
        if (auto r = src.begin_array(); !r) return r;
        out.clear();
        for (;;) {
            auto more = src.next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return {};
            if (auto r = read_into(src, out.emplace_back()); !r) return r;
        }
    } else if constexpr (detail::is_map<T>::value) {
        using K = typename T::key_type;
        auto k = src.peek();
        if (!k) return std::unexpected(std::move(k.error()));
        if (*k != Kind::Object) return std::unexpected(src.invalid_type("a map"));
        if (auto r = src.begin_object(); !r) return r;
        out.clear();
        std::string_view key;
        for (;;) {
            auto more = src.next_key(key);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return {};
            if constexpr (std::is_same_v<K, std::string>) {
                auto& slot = out[std::string(key)];
                slot = {};
                if (auto r = read_into(src, slot); !r) return r;
            } else {
                static_assert(std::is_integral_v<K>, "map keys are strings or integers");
                K number{};
                auto res = std::from_chars(key.data(), key.data() + key.size(), number);
                if (res.ec != std::errc{} || res.ptr != key.data() + key.size())
                    return std::unexpected(
                        src.error(msg::invalid_value(msg::unexpected_string(key), detail::integer_name<K>())));
                auto& slot = out[number];
                slot = {};
                if (auto r = read_into(src, slot); !r) return r;
            }
        }
    } else {
        static_assert(detail::dependent_false<T>, "no JSON form declared for this type");
        return {};
    }
}

// ---- writing ----

template <class Sink, class T>
void write_any(Sink& sink, const T& value);

// Writes a record's members into an object the caller has opened: internally tagged unions
// put their tag beside the variant's own members.
template <class Sink, RecordType T>
void write_members(Sink& sink, const T& value) {
    std::apply([&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
            const auto& member = value.*(field.member);
            if (detail::leave_out(field, member)) return;
            sink.key(field.name);
            write_any(sink, member);
        };
        (one(f), ...);
    }, Record<T>::fields);
}

// Writes one value into a Writer (text) or a ValueBuilder (generic value).
template <class Sink, class T>
void write_any(Sink& sink, const T& value) {
    if constexpr (CustomType<T>) {
        Codec<T>::write(sink, value);
    } else if constexpr (RecordType<T>) {
        sink.begin_object();
        write_members(sink, value);
        sink.end_object();
    } else if constexpr (EnumType<T>) {
        sink.string(wire_name(value));
    } else if constexpr (std::is_same_v<T, bool>) {
        sink.boolean(value);
    } else if constexpr (std::is_integral_v<T>) {
        sink.integer(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        sink.floating(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        sink.string(value);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        sink.value(value);
    } else if constexpr (detail::is_optional<T>::value) {
        if (value)
            write_any(sink, *value);
        else
            sink.null();
    } else if constexpr (detail::is_vector<T>::value) {
        sink.begin_array();
        for (const auto& e : value) write_any(sink, e);
        sink.end_array();
    } else if constexpr (detail::is_map<T>::value) {
        sink.begin_object();
        for (const auto& [k, v] : value) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(k)>, std::string>) {
                sink.key(k);
            } else {
                char buf[24];
                auto r = std::to_chars(buf, buf + sizeof buf, k);
                sink.key(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
            }
            write_any(sink, v);
        }
        sink.end_object();
    } else {
        static_assert(detail::dependent_false<T>, "no JSON form declared for this type");
    }
}

template <>
struct Codec<Base64> {
    template <class Src>
    static std::expected<void, Error> read(Src& src, Base64& out) {
        auto k = src.peek();
        if (!k) return std::unexpected(std::move(k.error()));
        if (*k != Kind::String) return std::unexpected(src.invalid_type("base64 text"));
        auto s = src.read_string_view();
        if (!s) return std::unexpected(std::move(s.error()));
        auto bytes = base64_decode(*s);
        if (!bytes) return std::unexpected(src.error(std::move(bytes.error())));
        out.bytes = std::move(*bytes);
        return {};
    }
    template <class Sink>
    static void write(Sink& sink, const Base64& v) {
        sink.string(base64_encode(v.bytes));
    }
};

// ---- entry points ----

// Strict reading of one whole text; only whitespace may follow the value.
template <class T>
std::expected<T, Error> from_text(std::string_view text) {
    Reader reader(text);
    T out{};
    if (auto r = read_into(reader, out); !r) return std::unexpected(std::move(r.error()));
    if (auto r = reader.finish(); !r) return std::unexpected(std::move(r.error()));
    return out;
}

template <class T>
std::expected<T, Error> from_value(const nlohmann::json& value) {
    ValueSource source(value);
    T out{};
    if (auto r = read_into(source, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

// Generic value: object members in ascending byte order of their names.
template <class T>
nlohmann::json to_value(const T& value) {
    ValueBuilder builder;
    write_any(builder, value);
    return builder.take();
}

// Text with record members in declaration order.
template <class T>
void append_text(std::string& out, const T& value, Style style = Style::Compact) {
    Writer writer(out, style);
    write_any(writer, value);
}

template <class T>
std::string to_text(const T& value, Style style = Style::Compact) {
    std::string out;
    append_text(out, value, style);
    return out;
}

// Generic strict reading of one whole text.
std::expected<nlohmann::json, Error> parse(std::string_view text);
std::string write(const nlohmann::json& value, Style style = Style::Compact);

}  // namespace common::json

// A record family's header names its records' codecs with COMMON_JSON_EXTERN_CODEC after their
// declarations, and one unit of the family compiles them with COMMON_JSON_INSTANTIATE_CODEC: every
// other unit that reads or writes those records (the commands, the daemon, the many test units)
// then calls the compiled codec instead of instantiating it again. Used at global scope.
#define COMMON_JSON_CODEC_FORMS_(kw, T)                                                                         \
    kw template std::expected<void, common::json::Error> common::json::read_into<common::json::Reader, T>(      \
        common::json::Reader&, T&);                                                                             \
    kw template std::expected<void, common::json::Error> common::json::read_into<common::json::ValueSource, T>( \
        common::json::ValueSource&, T&);                                                                        \
    kw template void common::json::write_any<common::json::Writer, T>(common::json::Writer&, const T&);         \
    kw template void common::json::write_any<common::json::ValueBuilder, T>(common::json::ValueBuilder&, const T&);
#define COMMON_JSON_EXTERN_CODEC(T) COMMON_JSON_CODEC_FORMS_(extern, T)
#define COMMON_JSON_INSTANTIATE_CODEC(T) COMMON_JSON_CODEC_FORMS_(, T)
