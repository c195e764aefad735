#pragma once
// Parsing JSON that another process wrote. nlohmann parses any nesting, but copying, dumping
// and comparing the result recurse once per level, so a body a million levels deep overflows
// the stack long after it was accepted. The nesting is measured on the text first and a
// deeper body is refused as if it were unparsable.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace common::json {

// Far beyond any real answer or message (they nest a handful of levels), and far below what
// the recursive copy and dump can walk on a 1 MiB secondary-thread stack.
inline constexpr std::size_t peer_max_depth = 512;

// Whether no bracket in `text` (outside strings) opens more than `bound` levels deep. Malformed
// text is not judged here; the parser that follows rejects it.
bool nesting_within(std::string_view text, std::size_t bound = peer_max_depth);

// nlohmann::json::parse(text, nullptr, false) for peer text: a discarded value when the text is
// not JSON or nests deeper than `peer_max_depth`.
template <class J = nlohmann::json>
J parse_bounded(std::string_view text) {
    if (!nesting_within(text)) return J(J::value_t::discarded);
    return J::parse(text, nullptr, false);
}

}  // namespace common::json
