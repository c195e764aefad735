#pragma once
// Build-time side of the embedded assets: collecting a dist folder, laying out
// the perfect-hash table, compressing, and hashing scripts. The host tool and
// the tests share it, so tables built in memory behave like generated ones.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "desktop/framework/core/assets.hpp"
#include "desktop/framework/core/error.hpp"

namespace fw::assetgen {

struct SourceFile {
  std::string key;  // "/path/inside/dist"
  std::vector<uint8_t> content;
};

struct Layout {
  uint64_t hash_key = 0;
  std::vector<PhfDisplacement> displacements;
  std::vector<size_t> slots;  // slots[position] = index of the key placed there
};

// Finds a hash key and displacements that place every key at its own slot.
Result<Layout> build_phf(const std::vector<std::string>& keys, uint64_t seed = 0x5157494c4c415259ULL);

std::vector<uint8_t> brotli_compress(std::span<const uint8_t> data, int quality = 11);

// "'sha256-<base64 digest>'"
std::string script_hash(std::span<const uint8_t> data);

// Walks each (folder, key prefix) mount; keys are the prefix joined with the
// path relative to the folder. Fails on duplicate keys and on names that could
// not be requested as plain URL paths.
Result<std::vector<SourceFile>> collect(const std::vector<std::pair<std::filesystem::path, std::string>>& mounts);

// A complete index built in memory: owns every byte its table refers to.
struct BuiltIndex {
  std::vector<std::string> keys;                 // table order
  std::vector<std::vector<uint8_t>> streams;     // unique compressed streams
  std::vector<size_t> stream_of;                 // table order -> stream index
  std::vector<PhfDisplacement> displacements;
  std::vector<AssetEntry> entries;
  std::vector<std::string> hash_texts;           // build order (sorted by key)
  std::vector<CspHash> hashes;
  AssetTableData data;
};

Result<std::unique_ptr<BuiltIndex>> build_index(std::vector<SourceFile> files, int quality = 11);

}  // namespace fw::assetgen
