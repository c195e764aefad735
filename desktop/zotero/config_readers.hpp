#pragma once
// Strict readers of Zotero's own profile registry and preference file. They work on bytes
// already read and accept exactly Zotero's simple forms; anything else is refused with a
// reason word and the byte offset of the fault, which discovery turns into a diagnostic.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::zotero {

struct Profile {
  std::filesystem::path path;
  bool is_default = false;
};

struct ReaderFailure {
  std::string_view reason;  // always a static word
  std::size_t offset = 0;   // bytes from the first byte of the file, byte-order marks included
  bool operator==(const ReaderFailure&) const = default;
};

// `text` must already be valid UTF-8; `base` is the folder holding profiles.ini.
std::expected<std::vector<Profile>, ReaderFailure> parse_profiles(const std::filesystem::path& base,
                                                                  std::string_view text);

// The custom data directory when the preferences enable one; absent means "use the defaults".
std::expected<std::optional<std::filesystem::path>, ReaderFailure> parse_prefs(std::string_view bytes);

// Offset of the first byte that does not start a well-formed UTF-8 sequence, or absent.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// One step of lossy UTF-8 decoding: the code point (or -1 for one replacement character)
// and how many bytes it covers (a maximal invalid subpart counts as one replacement).
struct Utf8Step {
  int32_t code_point;
  std::size_t length;
};
Utf8Step utf8_step(std::string_view bytes, std::size_t at);

}  // namespace desktop::zotero
