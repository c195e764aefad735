#pragma once
// The text of the listing's answer, written straight from the page's records. The listing is
// the front end's most frequent large answer; this writes the same bytes as the record codec
// (declared member order, absent members as null) without its per-member bookkeeping.
#include <string>

namespace desktop::library {
struct LocalItemsPageOutput;
}

namespace desktop::app::commands {

std::string items_page_text(const library::LocalItemsPageOutput& page);

}  // namespace desktop::app::commands
