/*
 * Builds the JSON text of one items page by walking each record's compile-time field list and
 * appending keys and values to a single string. items_page_text first sums an estimated length and
 * reserves it, then writes the page's members in declared order and hands the elements of its
 * lists to write_record. Both levels share one Out, which only appends, so the order of calls is
 * the order of the text. A compile-time check guards both walks, because keys go out unescaped and
 * no member can be skipped.
 */
#include "desktop/app/commands/items_page_text.hpp"

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/json/writer.hpp"
#include "desktop/library/records.hpp"

namespace desktop::app::commands {
namespace {

using library::LocalItemFileRecord;
using library::LocalItemRecord;

// Appends into a buffer sized once for the whole answer.
class Out {
public:
    explicit Out(std::string& s) : s_(s) {}

    void raw(std::string_view text) { s_.append(text); }
    // The separator doubles as the opening brace: an object's first key passes '{' and later ones
    // ',', so key(',', "id") appends ,"id": in one go.
    void key(char separator, std::string_view name) {
        s_ += separator;
        s_ += '"';
        s_.append(name);
        s_.append("\":");
    }
    void value(const std::string& v) { value(std::string_view(v)); }
    void value(std::string_view v) {
        // Most values need no escape: checked first, then copied in one piece.
        if (common::json::escaped_size(v) == v.size() + 2) {
            s_ += '"';
            s_.append(v);
            s_ += '"';
        } else {
            common::json::append_escaped(s_, v);
        }
    }
    void value(const std::optional<std::string>& v) {
        if (v) {
            value(std::string_view(*v));
        } else {
            s_.append("null");
        }
    }
    template <std::integral I>
        requires(!std::is_same_v<I, bool>)
    void value(I v) {
        // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars has
        // room. It writes no terminator, hence r.ptr as the end.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        s_.append(buf, r.ptr);
    }
    void value(const std::optional<std::int64_t>& v) {
        if (v) {
            value(*v);
        } else {
            s_.append("null");
        }
    }
    void value(bool v) { s_.append(v ? "true" : "false"); }

private:
    std::string& s_;
};

// Every member of these records is always written, each under a key that needs no escape: the
// keys can then be laid down as they stand.
template <class R>
constexpr bool writes_every_member_plainly() {
    return std::apply(
        [](const auto&... f) {
            auto plain = [](std::string_view key) {
                for (char c : key) {
                    // Where char is signed, bytes from 0x80 up are negative and already fail the
                    // first test; the cast catches them where it is unsigned.
                    if (c < 0x20 || c == '"' || c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
                }
                return true;
            };
            return ((f.presence == common::json::Presence::Required ||
                     f.presence == common::json::Presence::Defaulted) && ...) &&
                   (plain(f.name) && ...);
        },
        common::json::Record<R>::fields);
}

template <class R>
void write_record(Out& o, const R& record) {
    static_assert(writes_every_member_plainly<R>());
    char separator = '{';
    std::apply(
        [&](const auto&... field) {
            // The comma fold below runs left to right, which keeps the declared order and lets the
            // first field alone see '{'.
            auto one = [&](const auto& f) {
                o.key(separator, f.name);
                separator = ',';
                o.value(record.*(f.member));
            };
            (one(field), ...);
        },
        common::json::Record<R>::fields);
    o.raw("}");
}

std::size_t text_size(const std::optional<std::string>& v) { return v ? v->size() : 0; }
std::size_t text_size(const std::string& v) { return v.size(); }
template <class T>
std::size_t text_size(const T&) {
    return 24;
}

// The answer's length without escapes, so the buffer is allocated once in the common case.
template <class R>
std::size_t record_size(const R& record) {
    // The 8 covers separator, key quotes, colon and a value's quotes or null. Key id with abc
    // counts 2 + 8 + 3 = 13 for 11 written; with null it counts 10 for 10.
    return std::apply(
        [&](const auto&... f) { return ((f.name.size() + 8 + text_size(record.*(f.member))) + ...); },
        common::json::Record<R>::fields);
}

}  // namespace

std::string items_page_text(const library::LocalItemsPageOutput& page) {
    static_assert(writes_every_member_plainly<library::LocalItemsPageOutput>());
    // The 256 stands for the page's own keys, numbers and brackets. Escapes can exceed the
    // estimate; the string then grows, at the cost of another allocation.
    std::size_t size = 256 + text_size(page.server_library_id);
    for (const auto& r : page.items) size += record_size(r);
    for (const auto& f : page.files) size += record_size(f);
    std::string s;
    s.reserve(size);
    Out o(s);
    // The page's own members, in the record's order, with the two lists written here.
    char separator = '{';
    std::apply(
        [&](const auto&... field) {
            auto one = [&](const auto& f) {
                o.key(separator, f.name);
                separator = ',';
                const auto& member = page.*(f.member);
                using M = std::remove_cvref_t<decltype(member)>;
                if constexpr (std::is_same_v<M, std::vector<library::LocalItemRecord>> ||
                              std::is_same_v<M, std::vector<library::LocalItemFileRecord>>) {
                    // An empty list comes out as [], not as null.
                    o.raw("[");
                    for (std::size_t i = 0; i < member.size(); ++i) {
                        if (i) o.raw(",");
                        write_record(o, member[i]);
                    }
                    o.raw("]");
                } else {
                    o.value(member);
                }
            };
            (one(field), ...);
        },
        common::json::Record<library::LocalItemsPageOutput>::fields);
    o.raw("}");
    return s;
}

}  // namespace desktop::app::commands
