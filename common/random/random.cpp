/*
 * Turns operating-system randomness into byte vectors, hex text and UUIDs. random_hex draws
 * through OpenSSL by way of random_bytes, while uuid_v4 takes its bytes from the kernel through
 * id_bytes. Both routes end the process on failure, so callers have no error to check.
 */
#include "common/random/random.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace common::random {

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        std::fputs("fatal: the operating system's random source failed\n", stderr);
        std::abort();
    }
    return out;
}

std::string random_hex(std::size_t chars) {
    static constexpr char digits[] = "0123456789abcdef";
    // Rounded up because each byte gives two digits: for 5 chars, 3 bytes make 6 digits and the
    // final resize drops the last.
    auto bytes = random_bytes((chars + 1) / 2);
    std::string out;
    out.reserve(chars);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    out.resize(chars);
    return out;
}

// Ids are made on every daemon call: straight from the kernel's generator, without the
// library's per-call process checks or a heap buffer.
void id_bytes(void* out, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(out);
    // getrandom may deliver fewer bytes than asked, so each pass continues at `got`; an
    // interrupted call is simply retried.
    for (std::size_t got = 0; got < size;) {
        ssize_t n = ::getrandom(p + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fputs("fatal: the operating system's random source failed\n", stderr);
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
}

std::string uuid_v4() {
    static constexpr char digits[] = "0123456789abcdef";
    std::array<std::uint8_t, 16> b;
    id_bytes(b.data(), b.size());
    // The top four bits become the version, so 0xff turns into 0x4f.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    // The top two bits become the variant 10, so this byte's first digit is 8, 9, a or b.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 15]);
    }
    return out;
}

}  // namespace common::random
