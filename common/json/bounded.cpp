/*
 * Scans the text once, tracking how many brackets are open outside strings, and stops at the first
 * one past the bound.
 */
#include "common/json/bounded.hpp"

namespace common::json {

bool nesting_within(std::string_view text, std::size_t bound) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped byte, so `\"` does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > bound) return false;
                break;
            case ']':
            case '}':
                // A stray closer at depth zero must not wrap the unsigned counter.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

}  // namespace common::json
