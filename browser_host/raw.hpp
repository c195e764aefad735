#pragma once
// Frames as the host relays them. A value is read once, with the strict reader's nesting limit,
// into its canonical compact text: no white space, object members in ascending key order, the
// last of repeated member names, strings escaped minimally, and every number exactly as it was
// written. The canonical text is never longer than what was received and changes no value, so
// a relayed frame cannot outgrow the frame limit or lose precision on the way.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "browser_host/error.hpp"

namespace bridge {

class RawValue {
public:
    struct Member {
        std::string key;
        std::size_t begin = 0, end = 0;  // the member's value within text()
    };

    const std::string& text() const { return text_; }
    bool is_object() const { return object_; }
    // The top-level members of an object, in ascending key order, each name once.
    const std::vector<Member>& members() const { return members_; }
    std::optional<std::string_view> member(std::string_view key) const;

    // The value for checking, not for relaying: scalars and the members of the first `levels`
    // levels of containers; deeper containers come out empty, of their own kind. Numbers that
    // fit no 64-bit integer or double are infinities.
    nlohmann::json view(int levels) const;

private:
    friend std::expected<RawValue, IoError> parse_raw(std::string_view payload);
    std::string text_;
    bool object_ = false;
    std::vector<Member> members_;
};

// One strict JSON value (surrounding white space allowed), else "Invalid JSON frame.".
std::expected<RawValue, IoError> parse_raw(std::string_view payload);

// The view of canonical (or any valid) JSON text, as RawValue::view.
nlohmann::json view_of(std::string_view text, int levels);

// Length prefix and text of one frame; refuses an empty text or one above 65536 bytes
// ("Frame exceeds 65536 bytes.").
std::expected<std::string, IoError> encode_text_frame(std::string_view text);

}  // namespace bridge
