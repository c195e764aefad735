#pragma once
// Sizes both ends of the local socket agree on.

#include <cstddef>

namespace tolva::protocol {

// The longest line either end of the daemon's local socket accepts, its line feed included: the
// daemon refuses a longer request, and the command line a longer reply, instead of buffering
// without bound.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{64} << 20;

}  // namespace tolva::protocol
