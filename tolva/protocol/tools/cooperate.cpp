#include "tolva/protocol/tools/cooperate.hpp"

namespace tolva::protocol::tools {

namespace {

// Decodes UTF-8 leniently: a malformed byte counts as one code point of its own, so a count
// never exceeds the byte length and never stops short.
template <class Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        if (i + len > text.size()) len = 1;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = true;
        for (std::size_t j = 1; j < len; ++j) {
            auto c = static_cast<unsigned char>(text[i + j]);
            if ((c & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) {
            len = 1;
            cp = b;
        }
        fn(cp);
        i += len;
    }
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when the text is not blank and has at most `max` code points.
bool fits(std::string_view text, std::size_t max) {
    std::size_t count = 0;
    bool blank = true;
    for_each_code_point(text, [&](char32_t c) {
        ++count;
        if (!is_white_space(c)) blank = false;
    });
    return !blank && count <= max;
}

}  // namespace

std::expected<void, std::string> ActionExpectation::validate() const {
    if (!fits(target, MAX_EXPECTATION_TARGET_CHARS))
        return std::unexpected(std::string("expect target must contain 1..=1024 Unicode code points"));
    bool type_fits = false;
    switch (field) {
        case ExpectationField::Text:
        case ExpectationField::Value: type_fits = std::holds_alternative<std::string>(equals.value); break;
        case ExpectationField::Checked:
        case ExpectationField::Exists: type_fits = std::holds_alternative<bool>(equals.value); break;
        case ExpectationField::Attribute: type_fits = !std::holds_alternative<bool>(equals.value); break;
    }
    if (!type_fits) return std::unexpected(std::string("expect equals has the wrong type for its field"));
    if (field != ExpectationField::Attribute) {
        if (attribute) return std::unexpected(std::string("attribute is only valid with the attribute field"));
        return {};
    }
    if (!attribute || !fits(*attribute, MAX_EXPECTATION_ATTRIBUTE_CHARS))
        return std::unexpected(std::string("attribute expectations require a name of 1..=256 Unicode code points"));
    return {};
}

std::expected<std::vector<ActionExpectation>, std::string> parse_expectations(std::string_view text) {
    auto list = common::json::from_text<std::vector<ActionExpectation>>(text);
    if (!list) return std::unexpected("invalid --expect JSON: " + list.error().to_string());
    // The count is checked before any element, so an over-long list is named as such.
    if (list->size() > MAX_EXPECTATIONS) return std::unexpected(std::string("expect supports at most 16 conditions"));
    for (const auto& e : *list)
        if (auto v = e.validate(); !v) return std::unexpected(std::move(v.error()));
    return std::move(*list);
}

std::expected<void, std::string> CooperateParams::validate() const {
    if (timeout_ms && *timeout_ms > MAX_COOPERATE_WAIT_MS)
        return std::unexpected(std::string("cooperation wait is bounded to 25000ms"));
    return {};
}

}  // namespace tolva::protocol::tools
