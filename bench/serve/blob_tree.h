#pragma once

// The stored assets both serving benchmarks request: blobs of random bytes
// whose sizes mix like the game's, written under a store root.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "shell/src/assets/blob_store.h"

namespace quillmarch::bench {

// A mix like the game's: many small UI images and data files, textures in
// the hundreds of kilobytes, a few models and sounds of megabytes.
inline std::size_t pick_size(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  double p = u(rng);
  auto between = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  if (p < 0.50) return between(1 << 10, 16 << 10);
  if (p < 0.85) return between(32 << 10, 256 << 10);
  if (p < 0.97) return between(256 << 10, 1 << 20);
  return between(1 << 20, 4 << 20);
}

// One blob just written: its number from 0, its key, and the extension its
// asset path gets (the extensions take turns, as in a game's folders).
struct TreeBlob {
  int index = 0;
  std::string key;
  const char* ext = "";
};

// Writes `count` blobs under `root`, with sizes and bytes drawn from one
// generator seeded with `seed` (the same seed gives the same tree), and
// calls `visit(const TreeBlob&, sash::Bytes& body)` after each write; the
// body is the visitor's to keep. False, with a line on standard error, as
// soon as a write fails.
template <class Visit>
bool write_blob_tree(const std::filesystem::path& root, int count, std::mt19937::result_type seed,
                     Visit visit) {
  std::mt19937 rng(seed);
  const char* exts[] = {"png", "webp", "json", "ktx2", "glb", "ogg"};
  for (int i = 0; i < count; ++i) {
    char key[11];
    std::snprintf(key, sizeof key, "%010x", static_cast<unsigned>(i * 2654435761u));
    sash::Bytes body(pick_size(rng));
    for (auto& b : body) b = static_cast<std::uint8_t>(rng());
    if (auto ec = write_blob(root, key, body)) {
      std::fprintf(stderr, "cannot write blob: %s\n", ec.message().c_str());
      return false;
    }
    visit(TreeBlob{i, key, exts[i % 6]}, body);
  }
  return true;
}

}  // namespace quillmarch::bench
