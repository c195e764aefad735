#pragma once
// The extension's handshake, protocol version compatibility and feature gates.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/codec.hpp"

namespace tolva::protocol {

// This daemon's protocol version and the oldest peer protocol it accepts.
inline constexpr std::string_view PROTOCOL_VERSION = "1.8";
inline constexpr std::string_view MIN_COMPATIBLE_PROTOCOL = "1.0";

// A Semantic Versioning 2.0.0 version, kept as the text it was read from.
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // pre-release identifiers without the "-", empty when none
    std::string build;  // build metadata without the "+", empty when none

    // Strict: no leading "v", no missing parts, no leading zeros in numbers.
    static std::expected<SemanticVersion, std::string> parse(std::string_view text);
    std::string to_string() const;
    bool operator==(const SemanticVersion&) const = default;
};

struct BrowserPeerInfo {
    std::string name;
    std::string version;
    bool operator==(const BrowserPeerInfo&) const = default;
};

struct HandshakeParams {
    std::string client;
    SemanticVersion version;
    std::string protocol_version;
    std::string instance_id;
    BrowserPeerInfo browser;
    std::string label;
    std::optional<SemanticVersion> min_compatible_peer;
    std::optional<std::string> min_compatible_protocol;
    bool operator==(const HandshakeParams&) const = default;
};

enum class HandshakeCompat : std::uint8_t {
    Exact,       // the protocol texts are equal byte for byte
    Compatible,  // same major, both minimums met, texts differ
};

// "major.minor": digits only, each below 2^53; a missing or empty minor is 0; anything after
// a second "." is ignored.
std::optional<std::uint64_t> parse_protocol_major(std::string_view text);
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_major_minor(std::string_view text);

// Whether this side (local, local_min) can serve a peer (peer, peer_min); the failure is the
// message naming the texts as received.
std::expected<HandshakeCompat, std::string> evaluate_handshake_compat(std::string_view peer,
                                                                      std::optional<std::string_view> peer_min,
                                                                      std::string_view local,
                                                                      std::string_view local_min);

// Feature gates: true when the version parses and minimum <= version < 2.0.
bool supports_borrow_confirmation_timeout(std::string_view peer_protocol_version);
bool supports_interaction_policy(std::string_view peer_protocol_version);
bool supports_incognito_sessions(std::string_view peer_protocol_version);
bool supports_click_move_click(std::string_view peer_protocol_version);
bool supports_target_control(std::string_view peer_protocol_version);

}  // namespace tolva::protocol

template <>
struct common::json::Codec<tolva::protocol::SemanticVersion> {
    template <class Src>
    static std::expected<void, Error> read(Src& src, tolva::protocol::SemanticVersion& out) {
        auto k = src.peek();
        if (!k) return std::unexpected(std::move(k.error()));
        if (*k != Kind::String) return std::unexpected(src.invalid_type("semver version"));
        auto text = src.read_string_view();
        if (!text) return std::unexpected(std::move(text.error()));
        auto v = tolva::protocol::SemanticVersion::parse(*text);
        if (!v) return std::unexpected(src.error(std::move(v.error())));
        out = std::move(*v);
        return {};
    }
    template <class Sink>
    static void write(Sink& sink, const tolva::protocol::SemanticVersion& v) {
        sink.string(v.to_string());
    }
};

template <>
struct common::json::Record<tolva::protocol::BrowserPeerInfo> {
    using R = tolva::protocol::BrowserPeerInfo;
    static constexpr std::string_view name = "BrowserPeerInfo";
    static constexpr auto fields =
        std::tuple{common::json::required("name", &R::name), common::json::required("version", &R::version)};
};

template <>
struct common::json::Record<tolva::protocol::HandshakeParams> {
    using R = tolva::protocol::HandshakeParams;
    static constexpr std::string_view name = "HandshakeParams";
    static constexpr auto fields = std::tuple{
        common::json::required("client", &R::client),
        common::json::required("version", &R::version),
        common::json::required("protocol_version", &R::protocol_version),
        common::json::required("instance_id", &R::instance_id),
        common::json::required("browser", &R::browser),
        common::json::required("label", &R::label),
        common::json::optional("min_compatible_peer", &R::min_compatible_peer),
        common::json::optional("min_compatible_protocol", &R::min_compatible_protocol)};
};

// The codecs of these records are compiled once, in system.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::SemanticVersion)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::BrowserPeerInfo)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::HandshakeParams)
