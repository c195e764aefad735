#pragma once
// Reductions applied to page and caller texts before they reach an audit file.

#include <optional>
#include <string>
#include <string_view>

namespace tolva::daemon::audit {

inline constexpr std::string_view REDACTED = "[redacted]";

// At most 24 words, each kept (without control characters) or replaced by "[redacted]" when it
// looks like a secret, an address or a long number; joined by single spaces and cut after 160
// characters.
std::string safe_text(std::string_view text);

// The ASCII origin of an http or https URL ("https://example.com", "http://127.0.0.1:8080");
// nothing for every other text.
std::optional<std::string> safe_url(std::string_view text);

}  // namespace tolva::daemon::audit
