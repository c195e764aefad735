/*
 * Offers the same pull-style reads as Reader, but over an nlohmann::json tree that already exists.
 * current_ points at the value to be read next; a read takes it and leaves null, so each value is
 * consumed once. Opening a container pushes a Level that remembers the position in it, and
 * next_key or next_element moves that position and sets current_ again. The slot function at the
 * end works the other way round and finds the place in a growing tree where the next value goes.
 */
#include "common/json/value.hpp"

namespace common::json {

namespace {

// All three number forms fold into one kind, binary counts as an array, and null and discarded
// values both end up as Null.
Kind kind_of(const nlohmann::json& v) {
    using value_t = nlohmann::json::value_t;
    switch (v.type()) {
        case value_t::boolean: return Kind::Bool;
        case value_t::number_integer:
        case value_t::number_unsigned:
        case value_t::number_float: return Kind::Number;
        case value_t::string: return Kind::String;
        case value_t::array:
        case value_t::binary: return Kind::Array;
        case value_t::object: return Kind::Object;
        case value_t::null:
        case value_t::discarded: break;
    }
    return Kind::Null;
}

// Gives the same split as Reader::read_number, so later range checks need not know the origin.
// `text` stays empty, since there is no source text to show.
Number number_of(const nlohmann::json& v) {
    Number n;
    // Must be tested first, because is_number_integer is also true for unsigned values; above 2^63
    // - 1 they would turn negative in the signed read.
    if (v.is_number_unsigned()) {
        n.type = Number::Type::Unsigned;
        n.u = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        // Values built in code may hold non-negative integers in the signed slot.
        auto i = v.get<std::int64_t>();
        if (i >= 0) {
            n.type = Number::Type::Unsigned;
            n.u = static_cast<std::uint64_t>(i);
        } else {
            n.type = Number::Type::Signed;
            n.i = i;
        }
    } else {
        n.type = Number::Type::Float;
        n.f = v.get<double>();
    }
    return n;
}

}  // namespace

// Hands out the current value and clears it, so a second read without advancing finds nothing. The
// pointer refers into the source tree and is not owned by the caller.
const nlohmann::json* ValueSource::take() {
    const nlohmann::json* v = current_;
    current_ = nullptr;
    return v;
}

std::expected<Kind, Error> ValueSource::peek() {
    if (!current_) return std::unexpected(error("EOF while parsing a value"));
    return kind_of(*current_);
}

std::expected<void, Error> ValueSource::read_null() {
    // current_ is tested before it is used; invalid_type tells the two cases apart and reports end
    // of input when it is null.
    if (!current_ || kind_of(*current_) != Kind::Null) return std::unexpected(invalid_type("unit"));
    take();
    return {};
}

std::expected<bool, Error> ValueSource::read_bool() {
    if (!current_ || !current_->is_boolean()) return std::unexpected(invalid_type("a boolean"));
    return take()->get<bool>();
}

std::expected<Number, Error> ValueSource::read_number() {
    if (!current_ || !current_->is_number()) return std::unexpected(invalid_type("a number"));
    return number_of(*take());
}

std::expected<void, Error> ValueSource::read_string(std::string& out) {
    if (!current_ || !current_->is_string()) return std::unexpected(invalid_type("a string"));
    out = take()->get_ref<const std::string&>();
    return {};
}

std::expected<std::string_view, Error> ValueSource::read_string_view() {
    if (!current_ || !current_->is_string()) return std::unexpected(invalid_type("a string"));
    // Refers to the string inside the tree, so it stays valid as long as the tree is unchanged,
    // with no scratch buffer involved.
    return std::string_view(take()->get_ref<const std::string&>());
}

std::expected<void, Error> ValueSource::begin_object() {
    if (!current_ || !current_->is_object()) return std::unexpected(invalid_type("a map"));
    stack_.push_back(Level{take()});
    return {};
}

// Needs a preceding begin_object whose level is still on top of the stack. A value left unread
// after the previous key is simply passed over, as current_ is replaced.
std::expected<bool, Error> ValueSource::next_key(std::string_view& key) {
    Level& level = stack_.back();
    const auto& obj = level.container->get_ref<const nlohmann::json::object_t&>();
    if (!level.started) {
        level.started = true;
        level.it = obj.begin();
    } else {
        ++level.it;
    }
    if (level.it == obj.end()) {
        // `level` refers to the popped entry and must not be used after this.
        stack_.pop_back();
        current_ = nullptr;
        return false;
    }
    key = level.it->first;
    current_ = &level.it->second;
    return true;
}

std::expected<void, Error> ValueSource::begin_array() {
    if (!current_ || !current_->is_array()) return std::unexpected(invalid_type("a sequence"));
    stack_.push_back(Level{take()});
    return {};
}

std::expected<bool, Error> ValueSource::next_element() {
    Level& level = stack_.back();
    const auto& arr = level.container->get_ref<const nlohmann::json::array_t&>();
    // The first call leaves the index alone and later ones advance it. With two elements the calls
    // see 0, 1 and then 2, which closes the array.
    if (!level.started)
        level.started = true;
    else
        ++level.index;
    if (level.index >= arr.size()) {
        stack_.pop_back();
        current_ = nullptr;
        return false;
    }
    current_ = &arr[level.index];
    return true;
}

std::expected<void, Error> ValueSource::read_value(nlohmann::json& out) {
    if (!current_) return std::unexpected(error("EOF while parsing a value"));
    // Copies the whole subtree; view_value gives access to it without the copy.
    out = *take();
    return {};
}

std::expected<const nlohmann::json*, Error> ValueSource::view_value() {
    if (!current_) return std::unexpected(error("EOF while parsing a value"));
    return take();
}

std::expected<void, Error> ValueSource::skip_value() {
    take();
    return {};
}

// Consumes the value whatever its kind, containers included, and names it with the same words as
// Reader::invalid_type.
Error ValueSource::invalid_type(std::string_view expected) {
    const nlohmann::json* v = take();
    if (!v) return error("EOF while parsing a value");
    std::string found;
    switch (kind_of(*v)) {
        case Kind::Null: found = "null"; break;
        case Kind::Bool: found = msg::unexpected_bool(v->get<bool>()); break;
        case Kind::Number: found = describe(number_of(*v)); break;
        case Kind::String: found = msg::unexpected_string(v->get_ref<const std::string&>()); break;
        case Kind::Array: found = "sequence"; break;
        case Kind::Object: found = "map"; break;
    }
    return error(msg::invalid_type(found, expected));
}

// The reference is good only until the next element is added to the same array, since growth may
// move the elements. In an object the entry under key_ is created if absent, and a repeated key
// returns the existing one.
nlohmann::json& ValueBuilder::slot() {
    if (stack_.empty()) return root_;
    nlohmann::json* top = stack_.back();
    if (top->is_array()) {
        auto& arr = top->get_ref<nlohmann::json::array_t&>();
        arr.emplace_back();
        return arr.back();
    }
    return top->get_ref<nlohmann::json::object_t&>()[key_];
}

}  // namespace common::json
