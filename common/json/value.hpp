#pragma once
// Reading records from, and building, generic values (nlohmann::json). ValueSource offers the
// same pull interface as Reader, so the record codec has one reading path for text and for
// generic values; errors from a generic value carry no position. ValueBuilder offers the same
// interface as Writer.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/error.hpp"
#include "common/json/reader.hpp"

namespace common::json {

class ValueSource {
public:
    explicit ValueSource(const nlohmann::json& root) : current_(&root) {}

    std::expected<Kind, Error> peek();
    std::expected<void, Error> read_null();
    std::expected<bool, Error> read_bool();
    std::expected<Number, Error> read_number();
    std::expected<void, Error> read_string(std::string& out);
    std::expected<std::string_view, Error> read_string_view();
    std::expected<void, Error> begin_object();
    std::expected<bool, Error> next_key(std::string_view& key);
    std::expected<void, Error> begin_array();
    std::expected<bool, Error> next_element();
    std::expected<void, Error> read_value(nlohmann::json& out);
    // The next value where it stands, without a copy; it lives as long as the root does.
    std::expected<const nlohmann::json*, Error> view_value();
    std::expected<void, Error> skip_value();
    Error invalid_type(std::string_view expected);
    Error error(std::string message) const { return Error{std::move(message), 0, 0}; }

private:
    struct Level {
        const nlohmann::json* container;
        bool started = false;
        nlohmann::json::object_t::const_iterator it{};
        std::size_t index = 0;
    };
    const nlohmann::json* take();

    const nlohmann::json* current_;
    std::vector<Level> stack_;
};

class ValueBuilder {
public:
    void begin_object() { open(nlohmann::json::value_t::object); }
    void key(std::string_view k) { key_.assign(k); }
    void end_object() { stack_.pop_back(); }
    void begin_array() { open(nlohmann::json::value_t::array); }
    void end_array() { stack_.pop_back(); }

    void null() { slot() = nullptr; }
    void boolean(bool v) { slot() = v; }
    template <std::integral I>
    void integer(I v) {
        if constexpr (std::is_signed_v<I>)
            slot() = static_cast<std::int64_t>(v);
        else
            slot() = static_cast<std::uint64_t>(v);
    }
    void floating(double v) { slot() = v; }
    void string(std::string_view v) { slot() = std::string(v); }
    void value(const nlohmann::json& v) { slot() = v; }

    nlohmann::json take() { return std::move(root_); }

private:
    nlohmann::json& slot();
    void open(nlohmann::json::value_t t) {
        nlohmann::json& s = slot();
        s = t;
        stack_.push_back(&s);
    }

    nlohmann::json root_;
    std::vector<nlohmann::json*> stack_;
    std::string key_;
};

}  // namespace common::json
