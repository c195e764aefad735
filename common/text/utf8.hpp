#pragma once
// UTF-8 repair for bytes that come from outside (paths, child output, file names) on their way
// into text.
#include <string>
#include <string_view>

namespace common::text {

// Each maximal ill-formed subsequence becomes one U+FFFD, as browsers and most decoders do:
// "\xE2\x82" cut off before its last byte is one replacement, a stray "\xFF" is one.
std::string utf8_lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

}  // namespace common::text
