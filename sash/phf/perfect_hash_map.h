#pragma once

// A constant hash-and-displace table: n slots, one displacement pair per five
// slots, every key at the slot its SipHash-1-3 gives. The map holds views
// only; the tables it points at must outlive it (in the program they are
// constant data). Lookups are const and safe from any thread at once.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sash/phf/siphash.h"

namespace sash::phf {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// The three values one hash of a key gives the lookup.
struct KeyHashes {
  std::uint32_t g = 0;   // selects the displacement pair
  std::uint32_t f1 = 0;  // multiplied by d1
  std::uint32_t f2 = 0;  // added
};

// SipHash-1-3 (128-bit, k0 = 0, k1 = hash_key) of the key's bytes, split as
// g = upper half of h1, f1 = lower half of h1, f2 = lower half of h2.
inline KeyHashes hash_key_text(std::uint64_t hash_key, std::string_view key) {
  auto h = siphash13_128(SipKey{0, hash_key}, key);
  return KeyHashes{static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
                   static_cast<std::uint32_t>(h.h2)};
}

// The slot of a key with these hashes and this pair, in unsigned 32-bit
// arithmetic. `n` must not be 0.
constexpr std::uint32_t displaced_slot(KeyHashes h, Displacement d, std::uint32_t n) {
  return (d.d2 + h.f1 * d.d1 + h.f2) % n;
}

// The number of displacement pairs for n slots: n / 5 rounded up.
constexpr std::uint32_t displacement_count(std::uint32_t n) { return (n + 4) / 5; }

// x mod d for 32-bit x by a multiplication instead of a division (exact for
// every x and every d > 0; Lemire, Kaser and Kurz, "Faster remainder by
// direct computation"). The two remainders were a third of a lookup.
class FastModulo {
 public:
  constexpr explicit FastModulo(std::uint32_t d)
      : m_d(d == 0 ? 1 : d), m_m(~std::uint64_t{0} / m_d + 1) {}
  constexpr std::uint32_t operator()(std::uint32_t x) const {
    // The upper 64 bits of (m * x mod 2^64) * d, in 64-bit pieces.
    std::uint64_t low = m_m * x;
    std::uint64_t part = (low & 0xffffffffu) * m_d;
    std::uint64_t high = (low >> 32) * m_d + (part >> 32);
    return static_cast<std::uint32_t>(high >> 32);
  }

 private:
  std::uint32_t m_d;
  std::uint64_t m_m;
};

template <class V>
class PerfectHashMap {
 public:
  struct Slot {
    std::string_view key;
    V value;
  };

  constexpr PerfectHashMap() = default;
  // `slots` must hold every entry at the slot the lookup computes for its key
  // (the table builder guarantees it), and `displacements` must be empty
  // exactly when `slots` is.
  constexpr PerfectHashMap(std::uint64_t hash_key, std::span<const Displacement> displacements,
                           std::span<const Slot> slots)
      : m_hash_key(hash_key),
        m_displacements(displacements),
        m_slots(slots),
        m_pair_mod(static_cast<std::uint32_t>(displacements.size())),
        m_slot_mod(static_cast<std::uint32_t>(slots.size())) {}

  // The slot index where `key` would stand, or nothing for an empty map
  // (which hashes nothing).
  std::optional<std::uint32_t> slot_index(std::string_view key) const {
    if (m_displacements.empty() || m_slots.empty()) return std::nullopt;
    auto h = hash_key_text(m_hash_key, key);
    auto d = m_displacements[m_pair_mod(h.g)];
    return m_slot_mod(d.d2 + h.f1 * d.d1 + h.f2);
  }

  // The entry of `key` (exact bytes, case matters), or null when absent.
  const Slot* find(std::string_view key) const {
    auto index = slot_index(key);
    if (!index) return nullptr;
    const Slot& slot = m_slots[*index];
    return slot.key == key ? &slot : nullptr;
  }

  std::uint64_t hash_key() const { return m_hash_key; }
  std::span<const Displacement> displacements() const { return m_displacements; }
  // Every entry in slot order.
  std::span<const Slot> slots() const { return m_slots; }
  std::size_t size() const { return m_slots.size(); }

 private:
  std::uint64_t m_hash_key = 0;
  std::span<const Displacement> m_displacements;
  std::span<const Slot> m_slots;
  FastModulo m_pair_mod{1};
  FastModulo m_slot_mod{1};
};

}  // namespace sash::phf
