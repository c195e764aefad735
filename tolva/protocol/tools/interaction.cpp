// The interaction records are declarations only; this unit keeps the header self-contained.
#include "tolva/protocol/tools/interaction.hpp"
