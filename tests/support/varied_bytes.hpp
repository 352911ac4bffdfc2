#pragma once
// Bytes that look random and are the same on every run, for file contents
// that no mistake in offsets could reproduce by chance.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace oxlet::test {

inline std::string varied_bytes(std::size_t size, std::uint64_t seed = 0) {
  std::string out(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15 ^ seed;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// `n` bytes that no compression or coincidence shortens, the same for the
// same seed; the last n % 8 stay zero.
inline std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

}  // namespace oxlet::test
