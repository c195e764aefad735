#pragma once
// Verification of minisign signatures (Ed25519 on libsodium): the legacy form over the whole
// message and the prehashed form over its BLAKE2b-512 digest, then the global signature over
// the signature and its trusted comment.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace common::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file (an "untrusted comment:" line and the key line), or the key
// line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// The text of a signature file (four lines).
std::expected<Signature, std::string> parse_signature(std::string_view text);

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view message);
// Streams the file for the prehashed form (maps it for the legacy form).
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& signature,
                                             const std::filesystem::path& path);

}  // namespace common::minisign
