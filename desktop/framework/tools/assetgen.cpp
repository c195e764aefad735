/*
 * Turns folders of files into an in-memory asset table with perfect-hash lookup. collect reads the
 * mounts into keyed files; build_index sorts them, has build_phf assign each key a slot,
 * compresses each distinct content once, hashes the scripts, and then emits keys and entries in
 * slot order. Failures come back as an error Result, except in brotli_compress, which signals them
 * with an empty vector. Sorting at both stages keeps the result independent of directory order.
 */
#include "desktop/framework/tools/assetgen.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <numeric>
#include <set>

#include "common/base64/base64.hpp"
#include "common/text/utf8.hpp"

namespace fw::assetgen {
namespace {

// Advances the caller's state on every call, so each attempt in build_phf gets a new hash key
// while the same seed repeats the same sequence.
uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Hashes keys into buckets, then searches for a displacement pair per bucket that sends its keys
// to free slots. There are exactly as many slots as keys, so success leaves none empty. Equal keys
// always collide and exhaust all attempts, so callers must pass distinct ones.
Result<Layout> build_phf(const std::vector<std::string>& keys, uint64_t seed) {
  const size_t n = keys.size();
  Layout layout;
  if (n == 0) return layout;
  constexpr size_t kLambda = 5;
  // Rounds up to about five keys per bucket: 11 keys give (11 + 4) / 5 = 3 buckets.
  const size_t bucket_count = (n + kLambda - 1) / kLambda;
  uint64_t rng = seed;
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint64_t hash_key = splitmix(rng);
    struct H {
      uint32_t g, f1, f2;
    };
    std::vector<H> hashes(n);
    std::vector<std::vector<size_t>> buckets(bucket_count);
    for (size_t i = 0; i < n; ++i) {
      auto [h1, h2] = siphash13_128(0, hash_key, bytes_of(keys[i]));
      hashes[i] = {static_cast<uint32_t>(h1 >> 32), static_cast<uint32_t>(h1), static_cast<uint32_t>(h2)};
      buckets[hashes[i].g % bucket_count].push_back(i);
    }
    std::vector<size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), 0);
    // Large buckets go first, while most slots are free; the stable sort keeps ties in a
    // repeatable order.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });
    std::vector<size_t> slot_of(n, SIZE_MAX);
    std::vector<PhfDisplacement> disps(bucket_count, {0, 0});
    // Marks slots claimed by the current trial. Raising generation invalidates old marks without
    // clearing the array, and it is at least 1 in a trial, so 0 means unclaimed.
    std::vector<uint64_t> try_mark(n, 0);
    uint64_t generation = 0;
    std::vector<size_t> placed;
    bool ok = true;
    for (size_t b : order) {
      const auto& bucket = buckets[b];
      if (bucket.empty()) continue;
      bool found = false;
      for (uint32_t d1 = 0; d1 < n && !found; ++d1) {
        for (uint32_t d2 = 0; d2 < n && !found; ++d2) {
          ++generation;
          placed.clear();
          bool fits = true;
          for (size_t k : bucket) {
            // Unsigned 32-bit arithmetic that wraps; a lookup must repeat it exactly. With n = 7,
            // f1 = 10, f2 = 4, d1 = 2 and d2 = 3, pos is 3 + 20 + 4 = 27 and the slot is 6.
            uint32_t pos = (d2 + hashes[k].f1 * d1 + hashes[k].f2);
            size_t slot = pos % n;
            if (slot_of[slot] != SIZE_MAX || try_mark[slot] == generation) {
              fits = false;
              break;
            }
            try_mark[slot] = generation;
            placed.push_back(slot);
          }
          if (!fits) continue;
          for (size_t i = 0; i < bucket.size(); ++i) slot_of[placed[i]] = bucket[i];
          disps[b] = {d1, d2};
          found = true;
        }
      }
      if (!found) {
        ok = false;
        break;
      }
    }
    // One unplaceable bucket discards the whole attempt, and the next starts over with a new hash
    // key.
    if (!ok) continue;
    layout.hash_key = hash_key;
    layout.displacements = std::move(disps);
    layout.slots = std::move(slot_of);
    return layout;
  }
  return fail("could not find a perfect hash for the asset keys");
}

std::vector<uint8_t> brotli_compress(std::span<const uint8_t> data, int quality) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::vector<uint8_t> out(size);
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, data.size(), data.data(), &size, out.data())) {
    return {};
  }
  // The encoder has replaced size with the length actually written.
  out.resize(size);
  return out;
}

std::string script_hash(std::span<const uint8_t> data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  return "'sha256-" + common::base64::encode(digest, sizeof digest) + "'";
}

Result<std::vector<SourceFile>> collect(const std::vector<std::pair<std::filesystem::path, std::string>>& mounts) {
  namespace fs = std::filesystem;
  std::vector<SourceFile> files;
  std::set<std::string> seen;
  for (const auto& [root, prefix] : mounts) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return fail(fmt::format("asset folder `{}` does not exist", root.string()));
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file()) paths.push_back(it->path());
    }
    if (ec) return fail(fmt::format("cannot read `{}`: {}", root.string(), ec.message()));
    // Directory iteration order is unspecified, so sort for repeatable output.
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
      std::string rel = fs::relative(path, root).generic_string();
      std::string key = prefix;
      // Prefix "docs" and file "a.js" become "/docs/a.js"; an empty prefix gives "/a.js".
      if (key.empty() || key.back() != '/') key += '/';
      key += rel;
      if (key.front() != '/') key.insert(key.begin(), '/');
      // Read as unsigned so that UTF-8 bytes from 0x80 up are not negative and do not fail the c <
      // 0x21 test.
      for (unsigned char c : key) {
        if (c < 0x21 || c == '%' || c == '?' || c == '#' || c == '\\' || c == 0x7f) {
          return fail(fmt::format("asset `{}` has a name that cannot be requested as a URL path", key));
        }
      }
      if (common::text::utf8_lossy(key) != key) return fail(fmt::format("asset `{}` has a name that is not UTF-8", key));
      // The set spans all mounts, so two folders cannot supply the same key.
      if (!seen.insert(key).second) return fail(fmt::format("asset key `{}` appears twice", key));
      std::ifstream in(path, std::ios::binary);
      if (!in) return fail(fmt::format("cannot read `{}`", path.string()));
      std::vector<uint8_t> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      files.push_back({std::move(key), std::move(content)});
    }
  }
  return files;
}

Result<std::unique_ptr<BuiltIndex>> build_index(std::vector<SourceFile> files, int quality) {
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  for (size_t i = 1; i < files.size(); ++i) {
    if (files[i].key == files[i - 1].key) return fail(fmt::format("asset key `{}` appears twice", files[i].key));
  }
  std::vector<std::string> keys;
  for (const auto& f : files) keys.push_back(f.key);
  auto layout = build_phf(keys);
  if (!layout) return std::unexpected(layout.error());

  auto index = std::make_unique<BuiltIndex>();
  // Byte-identical files share one stored stream.
  std::map<std::vector<uint8_t>, size_t> stream_by_content;
  std::vector<size_t> stream_of_file(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    // The candidate number is the position the next stream will take. If the third file equals the
    // first, nothing is inserted and it reuses stream 0.
    auto [it, inserted] = stream_by_content.try_emplace(files[i].content, index->streams.size());
    if (inserted) {
      auto stream = brotli_compress(files[i].content, quality);
      if (stream.empty()) return fail(fmt::format("cannot compress `{}`", files[i].key));
      index->streams.push_back(std::move(stream));
    }
    stream_of_file[i] = it->second;
    if (files[i].key.ends_with(".js") || files[i].key.ends_with(".mjs")) {
      index->hash_texts.push_back(script_hash(files[i].content));
    }
  }
  // Switches from sorted to table order; slots holds file indexes because keys were passed in file
  // order.
  for (size_t slot : layout->slots) {
    index->keys.push_back(files[slot].key);
    index->stream_of.push_back(stream_of_file[slot]);
  }
  index->displacements = layout->displacements;
  // Entries hold spans into the streams owned by index, so those must not change afterwards.
  for (size_t i = 0; i < index->keys.size(); ++i) {
    const auto& s = index->streams[index->stream_of[i]];
    index->entries.push_back({index->keys[i], std::span<const uint8_t>(s.data(), s.size())});
  }
  for (const auto& t : index->hash_texts) index->hashes.push_back({CspHash::Kind::Script, t});
  index->data.hash_key = layout->hash_key;
  index->data.displacements = index->displacements;
  index->data.entries = index->entries;
  index->data.global_hashes = index->hashes;
  return index;
}

}  // namespace fw::assetgen
