/*
 * Tests PerfectHashMap over tables built by build_perfect_hash. They check that every key is found
 * at its slot across sizes, that slot_index matches a hand-written version of the displacement
 * formula, that near-miss and empty lookups fail, and that FastModulo equals % at edge divisors.
 * They also check the builder's determinism and its rejection of duplicates.
 */
#include "sash/phf/perfect_hash_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sash/phf/phf_builder.h"

namespace sash::phf {
namespace {

// Keys and the map built over them, values being the key's input index.
struct Built {
  // The slots' string_views point into these strings, and the map's spans point into `slots`.
  // Moving a Built keeps those buffers in place; a copy would leave the views pointing into the
  // source object.
  std::vector<std::string> keys;
  PhfLayout layout;
  std::vector<PerfectHashMap<std::size_t>::Slot> slots;
  PerfectHashMap<std::size_t> map;
};

Built build(std::vector<std::string> keys, std::uint64_t seed = 1) {
  Built b;
  b.keys = std::move(keys);
  std::vector<std::string_view> views(b.keys.begin(), b.keys.end());
  auto layout = build_perfect_hash(views, seed);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // On failure an empty Built comes back and the test fails anyway.
  EXPECT_TRUE(layout.has_value()) << layout.error();
  if (!layout) return b;
  b.layout = std::move(*layout);
  // key_at_slot gives the input index for each slot, so each slot's value is its key's index in
  // `keys`.
  for (auto index : b.layout.key_at_slot) b.slots.push_back({b.keys[index], index});
  b.map = PerfectHashMap<std::size_t>(b.layout.hash_key, b.layout.displacements, b.slots);
  return b;
}

std::vector<std::string> numbered_keys(std::size_t n) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) keys.push_back("/dir/file-" + std::to_string(i) + ".json");
  return keys;
}

TEST(PerfectHashMap, EveryKeyStandsAtItsComputedSlotAcrossSizes) {
  // The sizes straddle the five-keys-per-pair step: 5 keys need 1 pair, while 6 keys need 2.
  for (std::size_t n : {1u, 2u, 5u, 6u, 11u, 894u, 2000u}) {
    auto b = build(numbered_keys(n));
    ASSERT_EQ(b.map.size(), n);
    EXPECT_EQ(b.map.displacements().size(), (n + 4) / 5) << n;
    for (std::size_t i = 0; i < n; ++i) {
      auto slot = b.map.slot_index(b.keys[i]);
      ASSERT_TRUE(slot) << n;
      EXPECT_EQ(b.slots[*slot].key, b.keys[i]);
      const auto* hit = b.map.find(b.keys[i]);
      ASSERT_NE(hit, nullptr) << b.keys[i];
      EXPECT_EQ(hit->value, i);
    }
  }
}

TEST(PerfectHashMap, LookupFollowsTheDisplacementFormula) {
  auto b = build(numbered_keys(50), 7);
  const auto n = static_cast<std::uint32_t>(b.keys.size());
  for (const auto& key : b.keys) {
    auto h = siphash13_128(SipKey{0, b.map.hash_key()}, key);
    auto g = static_cast<std::uint32_t>(h.h1 >> 32);
    auto f1 = static_cast<std::uint32_t>(h.h1 & 0xffffffffu);
    auto f2 = static_cast<std::uint32_t>(h.h2 & 0xffffffffu);
    // Plain % here checks FastModulo against the reference operator.
    auto d = b.map.displacements()[g % b.map.displacements().size()];
    // The 64-bit sum is reduced mod 2^32 to mirror the uint32 wraparound in
    // PerfectHashMap::slot_index, then taken mod n.
    std::uint32_t expected =
        static_cast<std::uint32_t>(
            (static_cast<std::uint64_t>(d.d2) + static_cast<std::uint64_t>(f1) * d.d1 + f2) %
            (1ULL << 32)) %
        n;
    EXPECT_EQ(b.map.slot_index(key), expected) << key;
  }
}

TEST(PerfectHashMap, NearMissesAreAbsent) {
  auto b = build({"/index.html", "/play.html", "/a/b.js", "/"});
  // slot_index gives some slot for any text, so these lookups are rejected only by find's exact
  // byte comparison. The near misses differ by case, slashes or length.
  for (std::string_view absent :
       {"/INDEX.html", "index.html", "/index.html/", "/index.htm", "/play", "", "//"}) {
    EXPECT_EQ(b.map.find(absent), nullptr) << absent;
  }
  // The explicit length keeps the NUL, so this key is 8 bytes long and differs from "/a/b.js".
  std::string with_nul = std::string("/a/b.js") + '\0';  // same bytes plus a NUL
  EXPECT_EQ(b.map.find(with_nul), nullptr);
  EXPECT_NE(b.map.find("/"), nullptr);
}

TEST(PerfectHashMap, EmptyMapFindsNothing) {
  // With empty spans, slot_index returns nullopt before hashing anything.
  PerfectHashMap<int> empty(1234, {}, {});
  EXPECT_FALSE(empty.slot_index("/index.html"));
  EXPECT_EQ(empty.find("/index.html"), nullptr);
  EXPECT_EQ(empty.find(""), nullptr);
  auto layout = build_perfect_hash({}, 3);
  ASSERT_TRUE(layout);
  EXPECT_TRUE(layout->displacements.empty());
  EXPECT_TRUE(layout->key_at_slot.empty());
}

TEST(FastModulo, EqualsTheRemainderAtTheEdges) {
  for (std::uint32_t d :
       {1u, 2u, 3u, 5u, 179u, 894u, 65537u, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu}) {
    FastModulo mod(d);
    for (std::uint32_t x :
         {0u, 1u, d - 1, d, d + 1, 2 * d, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu}) {
      EXPECT_EQ(mod(x), x % d) << x << " mod " << d;
    }
    // A linear congruential sequence seeded with d; its upper 32 bits give 10000 further values of
    // x per divisor.
    std::uint64_t state = d;
    for (int i = 0; i < 10000; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      auto x = static_cast<std::uint32_t>(state >> 32);
      ASSERT_EQ(mod(x), x % d) << x << " mod " << d;
    }
  }
}

TEST(PhfBuilder, SameInputGivesSameLayout) {
  auto keys = numbered_keys(300);
  std::vector<std::string_view> views(keys.begin(), keys.end());
  auto a = build_perfect_hash(views, 42);
  auto b = build_perfect_hash(views, 42);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->hash_key, b->hash_key);
  EXPECT_EQ(a->key_at_slot, b->key_at_slot);
  ASSERT_EQ(a->displacements.size(), b->displacements.size());
  for (std::size_t i = 0; i < a->displacements.size(); ++i) {
    EXPECT_EQ(a->displacements[i].d1, b->displacements[i].d1);
    EXPECT_EQ(a->displacements[i].d2, b->displacements[i].d2);
  }
}

// The error text must name the repeated key.
TEST(PhfBuilder, RejectsDuplicateKeys) {
  std::vector<std::string_view> keys{"/a", "/b", "/a"};
  auto layout = build_perfect_hash(keys, 1);
  ASSERT_FALSE(layout);
  EXPECT_NE(layout.error().find("/a"), std::string::npos);
}

}  // namespace
}  // namespace sash::phf
