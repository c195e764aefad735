#include "common/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace common::text {

namespace {

// Length of the well-formed sequence at i (0 when there is none), and in `run` how many bytes
// one U+FFFD stands for when there is none: the lead byte and the continuation bytes that could
// still have belonged to it.
std::size_t sequence(std::string_view s, std::size_t i, std::size_t& run) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    run = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char v = b(i + k);
        if (v < (k == 1 ? lo : 0x80) || v > (k == 1 ? hi : 0xBF)) return 0;
        run = k + 1;
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t run;
        std::size_t n = sequence(bytes, i, run);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += run;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool valid_utf8(std::string_view bytes) {
    const std::size_t n_bytes = bytes.size();
    const char* p = bytes.data();
    for (std::size_t i = 0; i < n_bytes;) {
        // Most text checked here is ASCII (IPC lines, base64 chunks of several hundred KB): skip
        // 32 and then 8 bytes at a time while no byte has its high bit set.
        while (i + 32 <= n_bytes) {
            std::uint64_t w[4];
            std::memcpy(w, p + i, 32);
            if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
            i += 32;
        }
        while (i + 8 <= n_bytes) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n_bytes) break;
        if (static_cast<unsigned char>(p[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t run;
        std::size_t n = sequence(bytes, i, run);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace common::text
