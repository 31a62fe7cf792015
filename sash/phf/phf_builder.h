#pragma once

// Finds the hash key and displacement pairs of a PerfectHashMap for a set of
// keys. Runs where the table is built (the build-time generator, tests); the
// program itself never builds a table.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "sash/base/result.h"

#include "sash/phf/perfect_hash_map.h"

namespace sash::phf {

struct PhfLayout {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;  // displacement_count(n) pairs
  std::vector<std::uint32_t> key_at_slot;   // slot -> index into the input keys
};

// Deterministic: the same keys in the same order and the same `seed` give the
// same layout. Fails on a duplicate key, more than 2^32 - 1 keys, or when no
// hash key within the search budget separates the keys (which for distinct
// keys does not happen in practice). An empty key set gives no pairs.
sash::expected<PhfLayout, std::string> build_perfect_hash(std::span<const std::string_view> keys,
                                                          std::uint64_t seed);

}  // namespace sash::phf
