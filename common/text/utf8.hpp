#pragma once
// UTF-8 checks shared by the programs.
#include <string_view>

namespace common::text {

// True when every byte belongs to a well-formed UTF-8 sequence (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace common::text
