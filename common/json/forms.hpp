#pragma once
// Wire shapes of records that a plain record declaration does not cover: a member written
// only under a condition, a member also read under a second key, and unions told apart by a tag
// key inside the same object. Each builds on the record's own declaration, so members, names and
// presence are still declared once.

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "common/json/writer.hpp"

namespace common::json::forms {

// The members of a record into an object the caller has opened, leaving out every member whose
// wire name `keep` refuses.
template <class Sink, common::json::RecordType T, class Keep>
void write_members_if(Sink& sink, const T& value, Keep keep) {
    std::apply([&](const auto&... f) {
        auto one = [&](const auto& field) {
            if (!keep(field.name)) return;
            const auto& member = value.*(field.member);
            if (common::json::detail::leave_out(field, member)) return;
            sink.key(field.name);
            common::json::write_any(sink, member);
        };
        (one(f), ...);
    }, common::json::Record<T>::fields);
}

// A record with an optional `ref` member that older peers send as "ref_". Both keys in one
// object are the same member given twice.
template <class T>
struct RefAlias : T {
    std::optional<std::string> ref_alias;
};

// Reads T, taking "ref_" as a spelling of "ref" in the object form; the array form is T's own.
template <class Src, class T>
std::expected<void, common::json::Error> read_with_ref_alias(Src& src, T& out) {
    auto kind = src.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != common::json::Kind::Object) return common::json::detail::read_record(src, out);
    RefAlias<T> both{};
    if (auto r = common::json::detail::read_record(src, both); !r) return r;
    if (both.ref_alias) both.ref = std::move(both.ref_alias);
    out = std::move(static_cast<T&>(both));
    return {};
}

// Members set aside while an object is walked, kept as the text of an object in the order the
// members came: read back as a record, the first faulty member in document order decides the
// error and a member given twice fails where it was repeated, as in a direct read.
class SetAside {
public:
    template <class Src>
    std::expected<void, common::json::Error> take(Src& src, std::string_view key) {
        text_ += text_.empty() ? "{" : ",";
        common::json::append_escaped(text_, key);
        text_ += ':';
        if constexpr (requires { src.read_raw(); }) {
            auto raw = src.read_raw();
            if (!raw) return std::unexpected(std::move(raw.error()));
            text_ += *raw;
        } else {
            nlohmann::json value;
            if (auto r = src.read_value(value); !r) return r;
            text_ += value.dump();
        }
        return {};
    }
    std::string object_text() const { return text_.empty() ? std::string("{}") : text_ + "}"; }

private:
    std::string text_;
};

// One alternative of a tagged union from its set-aside members (object form) or from the
// elements after the tag (array form).
template <std::size_t I, class Src, class V>
std::expected<void, common::json::Error> read_alternative(Src& src, const std::string* object_text,
                                                          const nlohmann::json* items, V& out) {
    namespace cj = common::json;
    using Alt = std::variant_alternative_t<I, V>;
    auto alt = object_text ? cj::from_text<Alt>(*object_text) : cj::from_value<Alt>(*items);
    if (!alt) return std::unexpected(src.error(std::move(alt.error().message)));
    out.template emplace<I>(std::move(*alt));
    return {};
}

// The tag of a tagged union names a variant, and only a string can: anything else, a
// one-key object included, is refused as a variant identifier rather than read as a word.
template <class Tag, class Src>
std::expected<Tag, common::json::Error> read_variant_tag(Src& src) {
    namespace cj = common::json;
    auto kind = src.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != cj::Kind::String) return std::unexpected(src.invalid_type("variant identifier"));
    auto word = src.read_string_view();
    if (!word) return std::unexpected(std::move(word.error()));
    auto tag = cj::parse_enum<Tag>(*word);
    if (!tag) return std::unexpected(src.error(std::move(tag.error().message)));
    return *tag;
}

// Internally tagged unions: the object carries `Tag` under `tag_key` beside the members of the
// variant it names; the alternatives of V follow the order of Tag's wire words. The array form
// holds the tag first and then the variant's members in order.
template <class Tag, class V, class Src>
std::expected<void, common::json::Error> read_tagged(Src& src, std::string_view tag_key, std::string_view union_name,
                                                     V& out) {
    namespace cj = common::json;
    auto kind = src.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    std::optional<Tag> tag;
    nlohmann::json content;
    std::optional<std::string> object_text;
    if (*kind == cj::Kind::Object) {
        if (auto r = src.begin_object(); !r) return r;
        SetAside members;
        std::string_view key;
        for (;;) {
            auto more = src.next_key(key);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            if (key == tag_key) {
                if (tag) return std::unexpected(src.error(cj::msg::duplicate_field(tag_key)));
                auto t = read_variant_tag<Tag>(src);
                if (!t) return std::unexpected(std::move(t.error()));
                tag = *t;
                continue;
            }
            if (auto r = members.take(src, key); !r) return r;
        }
        object_text = members.object_text();
    } else if (*kind == cj::Kind::Array) {
        nlohmann::json items;
        if (auto r = src.read_value(items); !r) return r;
        if (items.empty()) return std::unexpected(src.error(cj::msg::missing_field(tag_key)));
        cj::ValueSource first(items.front());
        auto t = read_variant_tag<Tag>(first);
        if (!t) return std::unexpected(src.error(std::move(t.error().message)));
        tag = *t;
        items.erase(items.begin());
        content = std::move(items);
    } else {
        return std::unexpected(src.invalid_type(std::string("internally tagged enum ") + std::string(union_name)));
    }
    if (!tag) return std::unexpected(src.error(cj::msg::missing_field(tag_key)));

    static constexpr auto& words = cj::Enum<Tag>::values;
    std::size_t index = 0;
    while (index < words.size() && words[index].first != *tag) ++index;
    std::expected<void, cj::Error> result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((index == I && (result = read_alternative<I>(src, object_text ? &*object_text : nullptr, &content, out), true)) ||
         ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    return result;
}

template <class Tag, class Sink, class V>
void write_tagged(Sink& sink, std::string_view tag_key, const V& value) {
    static constexpr auto& words = common::json::Enum<Tag>::values;
    sink.begin_object();
    sink.key(tag_key);
    sink.string(words[value.index()].second);
    std::visit([&](const auto& alt) { common::json::write_members(sink, alt); }, value);
    sink.end_object();
}

}  // namespace common::json::forms

// The declaration of T plus "ref_" as a last, optional member that reading folds into `ref`.
template <class T>
struct common::json::Record<common::json::forms::RefAlias<T>> {
    using R = common::json::forms::RefAlias<T>;
    static constexpr std::string_view name = Record<T>::name;
    static constexpr auto fields =
        std::tuple_cat(Record<T>::fields, std::tuple{common::json::optional("ref_", &R::ref_alias)});
    static std::expected<void, std::string> validate(const R& value) {
        if (value.ref && value.ref_alias) return std::unexpected(common::json::msg::duplicate_field("ref"));
        return {};
    }
};
