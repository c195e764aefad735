#pragma once
// Embedded front-end assets: a perfect-hash table from URL path to a Brotli
// stream, produced at build time, and the request-path resolution the asset
// protocol applies to it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/framework/core/error.hpp"

namespace fw {

// SipHash-1-3 with its 128-bit output; returns the two 64-bit halves.
std::pair<uint64_t, uint64_t> siphash13_128(uint64_t k0, uint64_t k1, std::span<const uint8_t> data);
// SipHash-c-d in both output forms (kept general so the implementation can be
// checked against the published SipHash-2-4 vectors).
uint64_t siphash_64(int c, int d, uint64_t k0, uint64_t k1, std::span<const uint8_t> data);
std::pair<uint64_t, uint64_t> siphash_128(int c, int d, uint64_t k0, uint64_t k1, std::span<const uint8_t> data);

struct PhfDisplacement {
  uint32_t d1;
  uint32_t d2;
};

// Slot of a key: hash with key (0, hash_key); g = high half of h1 selects the
// displacement, f1 = low half of h1, f2 = low half of h2.
size_t phf_slot(uint64_t hash_key, std::span<const PhfDisplacement> displacements, size_t entries,
                std::string_view key);

struct CspHash {
  enum class Kind : uint8_t { Script, Style } kind;
  std::string_view text;  // "'sha256-...'"
};

struct AssetEntry {
  std::string_view key;
  std::span<const uint8_t> value;  // one complete Brotli stream
};

struct PageHashes {
  std::string_view key;
  std::span<const CspHash> hashes;
};

// Constant data of one index; generated code defines one of these.
struct AssetTableData {
  uint64_t hash_key = 0;
  std::span<const PhfDisplacement> displacements;
  std::span<const AssetEntry> entries;
  std::span<const CspHash> global_hashes;
  uint64_t page_hash_key = 0;
  std::span<const PhfDisplacement> page_displacements;
  std::span<const PageHashes> page_entries;
};

// The framework's asset-provider interface.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual void setup() {}
  virtual std::optional<std::vector<uint8_t>> get(std::string_view key) const = 0;
  virtual std::vector<std::pair<std::string_view, std::span<const uint8_t>>> iter() const = 0;
  virtual std::vector<CspHash> csp_hashes(std::string_view html_key) const = 0;
};

class AssetIndex final : public AssetProvider {
 public:
  explicit AssetIndex(const AssetTableData& data) : data_(&data) {}
  std::optional<std::vector<uint8_t>> get(std::string_view key) const override;
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> iter() const override;
  std::vector<CspHash> csp_hashes(std::string_view html_key) const override;
  const AssetTableData& data() const { return *data_; }

 private:
  const AssetTableData* data_;
};

// Decompresses one Brotli stream into a fresh buffer; nothing when the stream is broken.
std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> stream);

struct ServedAsset {
  std::string key;  // the key that succeeded
  std::string mime_type;
  std::vector<uint8_t> body;
  std::optional<std::string> csp;  // for HTML pages when a policy is configured
};

struct CspSettings {
  std::optional<std::string> policy;  // absent: pages get no policy and hashes are unused
  bool freeze_policy = false;         // true: served policies are never modified
};

// Resolves a request path against the provider: the key itself, then with
// ".html", then with "/index.html", then "/index.html". A path that tries to
// climb out of the asset root ('.' or '..' segments, raw or percent-encoded)
// is refused outright. Fails with "asset not found: <path>".
Result<ServedAsset> serve_asset(const AssetProvider& provider, std::string_view request_path,
                                const CspSettings& csp = {});

std::string mime_type_for(std::string_view key);

// Adds script hashes to "script-src" and style hashes to "style-src".
std::string add_csp_hashes(std::string_view policy, const std::vector<CspHash>& hashes);

}  // namespace fw
