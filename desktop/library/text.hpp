#pragma once
// Small text helpers with the exact rules the store needs (Unicode white space, ASCII case).
#include <string>
#include <string_view>

namespace desktop::library::text {

// Removes Unicode white space (White_Space property) from both ends of UTF-8 text.
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);
std::string ascii_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// Lossy UTF-8: invalid sequences become U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Whether `id` is a whole colon-delimited part of `r`: r equals id, starts with "id:", ends
// with ":id", or contains ":id:".
bool contains_colon_part(std::string_view r, std::string_view id);

}  // namespace desktop::library::text
