#include "browser_host/raw.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "browser_host/frame.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace bridge {

namespace {

using common::json::Kind;
using common::json::Reader;
using Failure = std::unexpected<common::json::Error>;

std::expected<void, common::json::Error> canon(Reader& r, std::string& out, std::vector<RawValue::Member>* members);

std::expected<void, common::json::Error> canon_object(Reader& r, std::string& out,
                                                      std::vector<RawValue::Member>* top) {
    struct Entry {
        std::string key;
        std::size_t start, value, end;  // the member `"key":value` and its value within out
    };
    if (auto b = r.begin_object(); !b) return Failure(std::move(b.error()));
    const std::size_t open = out.size();
    out += '{';
    std::vector<Entry> entries;
    bool ordered = true;
    std::string_view key;
    for (;;) {
        auto more = r.next_key(key);
        if (!more) return Failure(std::move(more.error()));
        if (!*more) break;
        Entry e{std::string(key), 0, 0, 0};
        if (!entries.empty()) out += ',';
        e.start = out.size();
        common::json::append_escaped(out, e.key);
        out += ':';
        e.value = out.size();
        if (auto v = canon(r, out, nullptr); !v) return v;
        e.end = out.size();
        if (!entries.empty() && !(entries.back().key < e.key)) ordered = false;
        entries.push_back(std::move(e));
    }
    out += '}';
    if (!ordered) {
        // Ascending byte order of the names; of repeated names the last one stays.
        std::vector<std::size_t> order(entries.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return entries[a].key < entries[b].key; });
        std::string rebuilt = "{";
        std::vector<Entry> kept;
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i + 1 < order.size() && entries[order[i]].key == entries[order[i + 1]].key) continue;
            const Entry& e = entries[order[i]];
            if (rebuilt.size() > 1) rebuilt += ',';
            const std::size_t start = open + rebuilt.size();
            rebuilt.append(out, e.start, e.end - e.start);
            kept.push_back({e.key, start, start + (e.value - e.start), open + rebuilt.size()});
        }
        rebuilt += '}';
        out.resize(open);
        out += rebuilt;
        entries = std::move(kept);
    }
    if (top) {
        top->clear();
        for (auto& e : entries) top->push_back({std::move(e.key), e.value, e.end});
    }
    return {};
}

std::expected<void, common::json::Error> canon(Reader& r, std::string& out, std::vector<RawValue::Member>* top) {
    auto k = r.peek();
    if (!k) return Failure(std::move(k.error()));
    switch (*k) {
        case Kind::Null:
            if (auto v = r.read_null(); !v) return v;
            out += "null";
            return {};
        case Kind::Bool: {
            auto b = r.read_bool();
            if (!b) return Failure(std::move(b.error()));
            out += *b ? "true" : "false";
            return {};
        }
        case Kind::Number: {
            auto t = r.read_number_text();
            if (!t) return Failure(std::move(t.error()));
            out += *t;
            return {};
        }
        case Kind::String: {
            auto s = r.read_string_view();
            if (!s) return Failure(std::move(s.error()));
            common::json::append_escaped(out, *s);
            return {};
        }
        case Kind::Array: {
            if (auto b = r.begin_array(); !b) return Failure(std::move(b.error()));
            out += '[';
            bool first = true;
            for (;;) {
                auto more = r.next_element();
                if (!more) return Failure(std::move(more.error()));
                if (!*more) break;
                if (!first) out += ',';
                first = false;
                if (auto v = canon(r, out, nullptr); !v) return v;
            }
            out += ']';
            return {};
        }
        case Kind::Object: return canon_object(r, out, top);
    }
    return {};
}

nlohmann::json number_view(std::string_view text) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (text.find_first_of(".eE") == std::string_view::npos) {
        if (text.front() != '-') {
            std::uint64_t u = 0;
            if (std::from_chars(b, e, u).ec == std::errc{}) return u;
        } else if (text != "-0") {
            std::int64_t i = 0;
            if (std::from_chars(b, e, i).ec == std::errc{}) return i;
        }
    }
    double d = 0;
    auto res = std::from_chars(b, e, d);
    if (res.ec == std::errc::result_out_of_range) {
        // Only the sign and magnitude matter to a check; none of them compares equal to a limit.
        const bool negative = text.front() == '-';
        d = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    return d;
}

std::expected<void, common::json::Error> view_value(Reader& r, nlohmann::json& out, int levels) {
    auto k = r.peek();
    if (!k) return Failure(std::move(k.error()));
    switch (*k) {
        case Kind::Null:
            out = nullptr;
            return r.read_null();
        case Kind::Bool: {
            auto b = r.read_bool();
            if (!b) return Failure(std::move(b.error()));
            out = *b;
            return {};
        }
        case Kind::Number: {
            auto t = r.read_number_text();
            if (!t) return Failure(std::move(t.error()));
            out = number_view(*t);
            return {};
        }
        case Kind::String: {
            std::string s;
            if (auto v = r.read_string(s); !v) return v;
            out = std::move(s);
            return {};
        }
        case Kind::Array:
        case Kind::Object: {
            const bool object = *k == Kind::Object;
            out = object ? nlohmann::json::object() : nlohmann::json::array();
            if (levels <= 0) return r.skip_value();
            if (object) {
                if (auto b = r.begin_object(); !b) return b;
                std::string_view key;
                for (;;) {
                    auto more = r.next_key(key);
                    if (!more) return Failure(std::move(more.error()));
                    if (!*more) return {};
                    auto& slot = out[std::string(key)];
                    if (auto v = view_value(r, slot, levels - 1); !v) return v;
                }
            }
            if (auto b = r.begin_array(); !b) return b;
            for (;;) {
                auto more = r.next_element();
                if (!more) return Failure(std::move(more.error()));
                if (!*more) return {};
                out.push_back(nullptr);
                if (auto v = view_value(r, out.back(), levels - 1); !v) return v;
            }
        }
    }
    return {};
}

}  // namespace

std::optional<std::string_view> RawValue::member(std::string_view key) const {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, std::string_view k) { return m.key < k; });
    if (it == members_.end() || it->key != key) return std::nullopt;
    return std::string_view(text_).substr(it->begin, it->end - it->begin);
}

nlohmann::json RawValue::view(int levels) const { return view_of(text_, levels); }

nlohmann::json view_of(std::string_view text, int levels) {
    Reader r(text);
    nlohmann::json out;
    if (!view_value(r, out, levels)) return nullptr;
    return out;
}

std::expected<RawValue, IoError> parse_raw(std::string_view payload) {
    RawValue value;
    value.text_.reserve(payload.size());
    Reader r(payload);
    auto kind = r.peek();
    if (!kind) return std::unexpected(invalid("Invalid JSON frame."));
    value.object_ = *kind == Kind::Object;
    if (!canon(r, value.text_, &value.members_) || !r.finish()) return std::unexpected(invalid("Invalid JSON frame."));
    return value;
}

std::expected<std::string, IoError> encode_text_frame(std::string_view text) {
    if (text.empty() || text.size() > kMaxFrame) return std::unexpected(invalid("Frame exceeds 65536 bytes."));
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string out;
    out.reserve(4 + n);
    out.push_back(static_cast<char>(n & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 24) & 0xff));
    out += text;
    return out;
}

}  // namespace bridge
