#pragma once

// SipHash with any number of compression and finalisation rounds, in its
// 64-bit and 128-bit forms. Pure functions: callable from any thread.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace sash::phf {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// The 128-bit result as two 64-bit halves; `h1` is the first (its little-endian
// bytes are bytes 0..7 of the reference output), `h2` the second.
struct Hash128 {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;
  friend bool operator==(const Hash128&, const Hash128&) = default;
};

namespace detail {

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

template <int C, int D, bool Wide>
inline SipState sip_absorb(SipKey key, const unsigned char* data, std::size_t size) {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
             key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  if constexpr (Wide) s.v1 ^= 0xee;
  const unsigned char* end = data + (size & ~std::size_t{7});
  for (; data != end; data += 8) {
    std::uint64_t m = load_le64(data);
    s.v3 ^= m;
    for (int i = 0; i < C; ++i) s.round();
    s.v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(size) << 56;
  for (std::size_t i = 0; i < (size & 7); ++i)
    last |= static_cast<std::uint64_t>(data[i]) << (8 * i);
  s.v3 ^= last;
  for (int i = 0; i < C; ++i) s.round();
  s.v0 ^= last;
  s.v2 ^= Wide ? 0xee : 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s;
}

}  // namespace detail

// SipHash-C-D, 64-bit output.
template <int C, int D>
std::uint64_t siphash64(SipKey key, std::span<const unsigned char> data) {
  auto s = detail::sip_absorb<C, D, false>(key, data.data(), data.size());
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// SipHash-C-D, 128-bit output.
template <int C, int D>
Hash128 siphash128(SipKey key, std::span<const unsigned char> data) {
  auto s = detail::sip_absorb<C, D, true>(key, data.data(), data.size());
  Hash128 out;
  out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  for (int i = 0; i < D; ++i) s.round();
  out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return out;
}

// The variant the perfect-hash tables use.
inline Hash128 siphash13_128(SipKey key, std::string_view text) {
  return siphash128<1, 3>(
      key, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

}  // namespace sash::phf
