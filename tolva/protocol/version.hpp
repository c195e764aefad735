#pragma once
// The program's own version, the command line's and the daemon's alike.

#include <string_view>

namespace tolva::protocol {

// Defined once, out of line (version.cpp): every use reads these same bytes, so the executable
// holds its version as one text rather than as copies an optimising compiler folds into the
// code that prints or compares it. A build can then be told apart, or given another version
// of the same length, by that text alone.
extern const std::string_view TOLVA_VERSION;

}  // namespace tolva::protocol
