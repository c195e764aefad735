#pragma once
// Randomness from the operating system's source, for ids, tokens and secrets.
#include <cstdint>
#include <string>
#include <vector>

namespace common::random {

// Fills with bytes from the OS random source; aborts if the source fails, since no caller can
// safely go on with predictable secrets.
std::vector<std::uint8_t> random_bytes(std::size_t n);

// `chars` lower-case hexadecimal digits.
std::string random_hex(std::size_t chars);

// Random bytes for ids (not secrets), straight from the kernel into `out`.
void id_bytes(void* out, std::size_t size);

// A random UUID version 4 in its lower-case hyphenated form.
std::string uuid_v4();

}  // namespace common::random
