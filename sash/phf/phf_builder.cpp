/*
 * Searches for a hash key and one displacement pair per bucket so that every key lands on its own
 * slot. Candidate keys come from splitmix64 seeded by `seed`, with up to 64 tries. Each try groups
 * keys into buckets by g mod m and places the largest buckets first. For each bucket it scans (d1,
 * d2) pairs in order until all of the bucket's keys fall on free, distinct slots.
 */
#include "sash/phf/phf_builder.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <unordered_set>

namespace sash::phf {

namespace {

constexpr int k_hash_key_attempts = 64;

// splitmix64: a fixed, portable sequence of candidate hash keys.
std::uint64_t next_candidate(std::uint64_t& state) {
  // The state advances on every call, so repeated calls from one seed always give the same
  // sequence.
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// One attempt with one hash key; false when some bucket finds no free pair.
bool try_layout(std::span<const KeyHashes> hashes, PhfLayout& layout) {
  const auto n = static_cast<std::uint32_t>(hashes.size());
  const std::uint32_t m = displacement_count(n);
  std::vector<std::vector<std::uint32_t>> buckets(m);
  // This uses the same bucket as PerfectHashMap's lookup, m_pair_mod(g) over displacements.size()
  // == m. For example, n = 6 gives m = 2 buckets.
  for (std::uint32_t i = 0; i < n; ++i) buckets[hashes[i].g % m].push_back(i);
  std::vector<std::uint32_t> order(m);
  std::iota(order.begin(), order.end(), 0u);
  // Largest buckets first, while most slots are free; ties by index keep it deterministic.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  // Never a real key index, since build_perfect_hash rejects key counts at or above this value.
  constexpr auto k_free = std::numeric_limits<std::uint32_t>::max();
  layout.displacements.assign(m, Displacement{});
  layout.key_at_slot.assign(n, k_free);
  // Stamping slots with the current generation catches two keys of one bucket hitting the same
  // slot under one pair, without clearing the array for every pair.
  std::vector<std::uint64_t> tried(n, 0);  // generation of the pair that last claimed the slot
  std::uint64_t generation = 0;
  std::vector<std::uint32_t> claimed;

  for (std::uint32_t b : order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) continue;
    bool placed = false;
    // Up to n × n pairs are tried per bucket before the whole attempt fails.
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++generation;
        claimed.clear();
        bool fits = true;
        for (std::uint32_t key : bucket) {
          auto slot = displaced_slot(hashes[key], Displacement{d1, d2}, n);
          if (layout.key_at_slot[slot] != k_free || tried[slot] == generation) {
            fits = false;
            break;
          }
          tried[slot] = generation;
          claimed.push_back(slot);
        }
        if (!fits) continue;
        // `claimed` was filled in bucket order, so claimed[i] is the slot of bucket[i].
        for (std::size_t i = 0; i < bucket.size(); ++i) layout.key_at_slot[claimed[i]] = bucket[i];
        layout.displacements[b] = Displacement{d1, d2};
        placed = true;
      }
    }
    // One unplaceable bucket abandons this hash key. The next attempt reassigns both layout
    // vectors from scratch.
    if (!placed) return false;
  }
  return true;
}

}  // namespace

sash::expected<PhfLayout, std::string> build_perfect_hash(std::span<const std::string_view> keys,
                                                          std::uint64_t seed) {
  if (keys.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return sash::unexpected<std::string>("too many keys for a perfect-hash table");
  }
  {
    std::unordered_set<std::string_view> seen;
    for (auto key : keys) {
      // Equal keys always hash to the same slot, so no layout could exist for them.
      if (!seen.insert(key).second) {
        return sash::unexpected<std::string>("duplicate key in perfect-hash table: " +
                                             std::string(key));
      }
    }
  }
  PhfLayout layout;
  std::uint64_t state = seed;
  // A key is drawn even for an empty set, so an empty layout still carries a deterministic
  // hash_key.
  layout.hash_key = next_candidate(state);
  if (keys.empty()) return layout;

  std::vector<KeyHashes> hashes(keys.size());
  for (int attempt = 0; attempt < k_hash_key_attempts; ++attempt) {
    // All hashes are recomputed for each candidate hash key.
    for (std::size_t i = 0; i < keys.size(); ++i)
      hashes[i] = hash_key_text(layout.hash_key, keys[i]);
    if (try_layout(hashes, layout)) return layout;
    layout.hash_key = next_candidate(state);
  }
  return sash::unexpected<std::string>("no hash key separates the keys of the perfect-hash table");
}

}  // namespace sash::phf
