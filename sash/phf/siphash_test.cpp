#include "sash/phf/siphash.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace sash::phf {
namespace {

// The reference key 00 01 .. 0f and message i bytes long: 00 01 .. (i-1).
constexpr SipKey k_reference_key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

std::vector<unsigned char> message(std::size_t length) {
  std::vector<unsigned char> m(length);
  for (std::size_t i = 0; i < length; ++i) m[i] = static_cast<unsigned char>(i);
  return m;
}

std::uint64_t le64(const std::array<unsigned char, 8>& b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

// Output bytes of the reference implementation's SipHash-2-4 (64-bit), by message length.
constexpr std::array<std::array<unsigned char, 8>, 17> k_sip64_vectors{{
    {0x31, 0x0e, 0x0e, 0xdd, 0x47, 0xdb, 0x6f, 0x72},
    {0xfd, 0x67, 0xdc, 0x93, 0xc5, 0x39, 0xf8, 0x74},
    {0x5a, 0x4f, 0xa9, 0xd9, 0x09, 0x80, 0x6c, 0x0d},
    {0x2d, 0x7e, 0xfb, 0xd7, 0x96, 0x66, 0x67, 0x85},
    {0xb7, 0x87, 0x71, 0x27, 0xe0, 0x94, 0x27, 0xcf},
    {0x8d, 0xa6, 0x99, 0xcd, 0x64, 0x55, 0x76, 0x18},
    {0xce, 0xe3, 0xfe, 0x58, 0x6e, 0x46, 0xc9, 0xcb},
    {0x37, 0xd1, 0x01, 0x8b, 0xf5, 0x00, 0x02, 0xab},
    {0x62, 0x24, 0x93, 0x9a, 0x79, 0xf5, 0xf5, 0x93},
    {0xb0, 0xe4, 0xa9, 0x0b, 0xdf, 0x82, 0x00, 0x9e},
    {0xf3, 0xb9, 0xdd, 0x94, 0xc5, 0xbb, 0x5d, 0x7a},
    {0xa7, 0xad, 0x6b, 0x22, 0x46, 0x2f, 0xb3, 0xf4},
    {0xfb, 0xe5, 0x0e, 0x86, 0xbc, 0x8f, 0x1e, 0x75},
    {0x90, 0x3d, 0x84, 0xc0, 0x27, 0x56, 0xea, 0x14},
    {0xee, 0xf2, 0x7a, 0x8e, 0x90, 0xca, 0x23, 0xf7},
    {0xe5, 0x45, 0xbe, 0x49, 0x61, 0xca, 0x29, 0xa1},  // the paper's example
    {0xdb, 0x9b, 0xc2, 0x57, 0x7f, 0xcc, 0x2a, 0x3f},
}};

// Output bytes of the reference implementation's SipHash-2-4 (128-bit), by message length.
constexpr std::array<std::array<unsigned char, 16>, 3> k_sip128_vectors{{
    {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02,
     0x93},
    {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44, 0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc,
     0x45},
    {0x81, 0x77, 0x22, 0x8d, 0xa4, 0xa4, 0x5d, 0xc7, 0xfc, 0xa3, 0x8b, 0xde, 0xf6, 0x0a, 0xff,
     0xe4},
}};

TEST(SipHash, MatchesReference64BitVectors) {
  for (std::size_t len = 0; len < k_sip64_vectors.size(); ++len) {
    auto m = message(len);
    EXPECT_EQ((siphash64<2, 4>(k_reference_key, m)), le64(k_sip64_vectors[len]))
        << "length " << len;
  }
}

TEST(SipHash, MatchesReference128BitVectors) {
  for (std::size_t len = 0; len < k_sip128_vectors.size(); ++len) {
    auto m = message(len);
    auto h = siphash128<2, 4>(k_reference_key, m);
    std::array<unsigned char, 8> first{}, second{};
    std::copy_n(k_sip128_vectors[len].begin(), 8, first.begin());
    std::copy_n(k_sip128_vectors[len].begin() + 8, 8, second.begin());
    EXPECT_EQ(h.h1, le64(first)) << "length " << len;
    EXPECT_EQ(h.h2, le64(second)) << "length " << len;
  }
}

// The 1-3 variant shares the code with 2-4 and differs only in its round
// counts; it must differ from 2-4 and react to every input bit and key half.
TEST(SipHash, OneThreeVariantUsesItsOwnRoundsAndAllInputs) {
  auto m = message(15);
  auto base = siphash128<1, 3>(k_reference_key, m);
  EXPECT_NE(base, (siphash128<2, 4>(k_reference_key, m)));
  EXPECT_EQ(base,
            siphash13_128(k_reference_key,
                          std::string_view(reinterpret_cast<const char*>(m.data()), m.size())));
  for (std::size_t bit = 0; bit < m.size() * 8; ++bit) {
    auto flipped = m;
    flipped[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    EXPECT_NE((siphash128<1, 3>(k_reference_key, flipped)), base) << "bit " << bit;
  }
  EXPECT_NE((siphash128<1, 3>(SipKey{k_reference_key.k0 ^ 1, k_reference_key.k1}, m)), base);
  EXPECT_NE((siphash128<1, 3>(SipKey{k_reference_key.k0, k_reference_key.k1 ^ 1}, m)), base);
  // The length is part of the hash: a trailing zero byte changes it.
  auto longer = m;
  longer.push_back(0);
  EXPECT_NE((siphash128<1, 3>(k_reference_key, longer)), base);
}

}  // namespace
}  // namespace sash::phf
