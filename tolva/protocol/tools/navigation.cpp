// The navigation records are declarations only; this unit keeps the header self-contained.
#include "tolva/protocol/tools/navigation.hpp"
