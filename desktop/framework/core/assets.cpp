/*
 * Looks up embedded front-end files and turns a page's request path into a response. serve_asset
 * cleans the path and tries several keys on a provider; AssetIndex answers each by hashing the key
 * to one slot of a constant table, comparing the stored key, and unpacking the Brotli value. A
 * served HTML page also gets its policy, extended with the hashes the provider holds for that page
 * unless the policy is frozen. The tables are only read, and each lookup unpacks into a new
 * buffer, so nothing is cached between calls.
 */
#include "desktop/framework/core/assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <cstring>

#include "common/url/url.hpp"

namespace fw {
namespace {

// The count must stay within 1 to 63: with 0 the right shift would be by 64, which is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// Mixes the whole input into the state; the callers add the finishing rounds. Bytes are assembled
// lowest first, so the result doesn't depend on the host's byte order, which table lookups rely
// on.
SipState sip_absorb(int c, uint64_t k0, uint64_t k1, std::span<const uint8_t> data, bool wide) {
  SipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
             0x7465646279746573ULL ^ k1};
  // Sets the 128-bit form apart from the start, so its halves are unrelated to the 64-bit hash of
  // the same key and data.
  if (wide) s.v1 ^= 0xee;
  size_t n = data.size();
  size_t full = n - n % 8;
  for (size_t i = 0; i < full; i += 8) {
    uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= static_cast<uint64_t>(data[i + b]) << (8 * b);
    s.v3 ^= m;
    for (int r = 0; r < c; ++r) s.round();
    s.v0 ^= m;
  }
  // The final block carries the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below. With 11 bytes, full is 8, bytes 8 to 10 fill the low 24 bits and the top byte is 11.
  // Empty input still absorbs one block.
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (size_t b = 0; b < n % 8; ++b) last |= static_cast<uint64_t>(data[full + b]) << (8 * b);
  s.v3 ^= last;
  for (int r = 0; r < c; ++r) s.round();
  s.v0 ^= last;
  return s;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

uint64_t siphash_64(int c, int d, uint64_t k0, uint64_t k1, std::span<const uint8_t> data) {
  SipState s = sip_absorb(c, k0, k1, data, false);
  s.v2 ^= 0xff;
  for (int r = 0; r < d; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::pair<uint64_t, uint64_t> siphash_128(int c, int d, uint64_t k0, uint64_t k1, std::span<const uint8_t> data) {
  SipState s = sip_absorb(c, k0, k1, data, true);
  s.v2 ^= 0xee;
  for (int r = 0; r < d; ++r) s.round();
  uint64_t h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  // The second half continues from the state that gave the first, so h1 has to be taken before
  // this change.
  s.v1 ^= 0xdd;
  for (int r = 0; r < d; ++r) s.round();
  uint64_t h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return {h1, h2};
}

std::pair<uint64_t, uint64_t> siphash13_128(uint64_t k0, uint64_t k1, std::span<const uint8_t> data) {
  return siphash_128(1, 3, k0, k1, data);
}

// Both displacements and entries must be non-empty, as each is a divisor. With 4 displacements, g
// = 10 picks index 2; if that holds d1 = 3 and d2 = 1, then f1 = 5 and f2 = 7 give 1 + 15 + 7 =
// 23, which is slot 3 of 10. A key that isn't in the table gets a slot too, so callers must
// compare the stored key.
size_t phf_slot(uint64_t hash_key, std::span<const PhfDisplacement> displacements, size_t entries,
                std::string_view key) {
  auto [h1, h2] = siphash13_128(0, hash_key, bytes_of(key));
  uint32_t g = static_cast<uint32_t>(h1 >> 32);
  uint32_t f1 = static_cast<uint32_t>(h1);
  uint32_t f2 = static_cast<uint32_t>(h2);
  const PhfDisplacement& d = displacements[g % displacements.size()];
  uint32_t pos = d.d2 + f1 * d.d1 + f2;  // wraps modulo 2^32 on purpose
  return pos % entries;
}

std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> stream) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::vector<uint8_t> out;
  // At least 16, so that the doubling below never starts from zero.
  out.reserve(std::max<size_t>(stream.size(), 16));
  size_t avail_in = stream.size();
  const uint8_t* next_in = stream.data();
  BrotliDecoderResult r;
  do {
    if (out.size() == out.capacity()) out.reserve(out.capacity() * 2);
    size_t old = out.size();
    // Opens the spare capacity for the decoder to write into; the resize after the call cuts off
    // what it left unused.
    out.resize(out.capacity());
    size_t avail_out = out.size() - old;
    uint8_t* next_out = out.data() + old;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.resize(out.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Freed before the result is judged, so success and failure both release it. A truncated stream
  // leaves the loop asking for more input and counts as a failure.
  BrotliDecoderDestroyInstance(st);
  // Trailing bytes after a finished stream mean the value is not one stream.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> AssetIndex::get(std::string_view key) const {
  // An empty table would make phf_slot divide by zero.
  if (data_->entries.empty() || data_->displacements.empty()) return std::nullopt;
  const AssetEntry& e = data_->entries[phf_slot(data_->hash_key, data_->displacements, data_->entries.size(), key)];
  if (e.key != key) return std::nullopt;
  return brotli_decompress(e.value);
}

// The values are still compressed, and the views point into the table's data rather than copies.
std::vector<std::pair<std::string_view, std::span<const uint8_t>>> AssetIndex::iter() const {
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> out;
  out.reserve(data_->entries.size());
  for (const auto& e : data_->entries) out.emplace_back(e.key, e.value);
  return out;
}

// Global hashes come first, then the page's own; a key without a page entry gets just the global
// ones.
std::vector<CspHash> AssetIndex::csp_hashes(std::string_view html_key) const {
  std::vector<CspHash> out(data_->global_hashes.begin(), data_->global_hashes.end());
  if (!data_->page_entries.empty() && !data_->page_displacements.empty()) {
    const PageHashes& p = data_->page_entries[phf_slot(data_->page_hash_key, data_->page_displacements,
                                                       data_->page_entries.size(), html_key)];
    if (p.key == html_key) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  }
  return out;
}

std::string mime_type_for(std::string_view key) {
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  // A dot before the last slash belongs to a folder: in "/v1.2/readme" the dot is at 3 and the
  // slash at 5, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(key.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"html", "text/html"},        {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"},  {"txt", "text/plain"},         {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},        {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},      {"woff", "font/woff"},         {"ttf", "font/ttf"},
      {"otf", "font/otf"},          {"wasm", "application/wasm"},  {"pdf", "application/pdf"},
      {"xml", "application/xml"},   {"pfb", "application/octet-stream"}};
  for (auto [e, m] : table) {
    if (e == ext) return std::string(m);
  }
  return "application/octet-stream";
}

// With one script hash 'sha256-A' and one style hash 'sha256-B', "script-src 'self'; img-src *"
// becomes "script-src 'self' 'sha256-A'; img-src *; style-src 'self' 'sha256-B'".
std::string add_csp_hashes(std::string_view policy, const std::vector<CspHash>& hashes) {
  std::string scripts, styles;
  for (const auto& h : hashes) {
    std::string& into = h.kind == CspHash::Kind::Script ? scripts : styles;
    // The leading space lets the collected text be appended directly to a directive.
    into += ' ';
    into += h.text;
  }
  std::vector<std::string> directives;
  bool have_script = false, have_style = false;
  size_t start = 0;
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    std::string_view d = policy.substr(start, end == std::string_view::npos ? policy.npos : end - start);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    // Empty pieces, such as the one after a closing semicolon, are dropped.
    if (!d.empty()) {
      std::string text(d);
      std::string_view name = d.substr(0, d.find(' '));
      if (name == "script-src") {
        text += scripts;
        have_script = true;
      } else if (name == "style-src") {
        text += styles;
        have_style = true;
      }
      directives.push_back(std::move(text));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!have_script && !scripts.empty()) directives.push_back("script-src 'self'" + scripts);
  if (!have_style && !styles.empty()) directives.push_back("style-src 'self'" + styles);
  std::string out;
  for (size_t i = 0; i < directives.size(); ++i) {
    if (i) out += "; ";
    out += directives[i];
  }
  return out;
}

Result<ServedAsset> serve_asset(const AssetProvider& provider, std::string_view request_path, const CspSettings& csp) {
  std::string_view p = request_path;
  if (p.ends_with('/')) p.remove_suffix(1);
  // Decoding comes before the segment check, so "%2e%2e" is seen as "..".
  std::string path = common::url::percent_decode_lossy(p);
  auto not_found = [&] { return fail(fmt::format("asset not found: {}", request_path)); };
  // Keys never hold dot segments; a request that does is an attempt to leave
  // the asset root and gets no fallback page either.
  for (size_t start = 0; start <= path.size();) {
    auto end = path.find_first_of("/\\", start);
    std::string_view seg = std::string_view(path).substr(start, end == std::string::npos ? path.npos : end - start);
    if (seg == "." || seg == "..") return not_found();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (path.find('\0') != std::string::npos) return not_found();
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    // The slash is put back below, so "docs" and "/docs" give the same key.
    path.erase(0, 1);
  }
  std::string key = "/" + path;
  // "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and "/index.html" in turn. The last
  // lets an unknown path receive the main page.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    auto bytes = provider.get(candidate);
    if (!bytes) continue;
    ServedAsset out;
    out.key = candidate;
    out.mime_type = mime_type_for(candidate);
    out.body = std::move(*bytes);
    if (candidate.ends_with(".html") && csp.policy) {
      // Hashes are looked up by the key that matched, not the requested path, so a fallback page
      // gets its own.
      out.csp = csp.freeze_policy ? *csp.policy : add_csp_hashes(*csp.policy, provider.csp_hashes(candidate));
    }
    return out;
  }
  return not_found();
}

}  // namespace fw
