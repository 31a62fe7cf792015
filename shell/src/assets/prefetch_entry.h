#pragma once

// One asset of a prefetch list.

#include <cstdint>
#include <string>

namespace quillmarch {

// On the wire the array [path, hash, size].
struct PrefetchEntry {
  std::string path;        // below the asset host, no leading '/'
  std::string hash;        // the blob key it is stored under (checked by the run)
  std::uint64_t size = 0;  // declared size; feeds the byte counters only
  friend bool operator==(const PrefetchEntry&, const PrefetchEntry&) = default;
};

}  // namespace quillmarch
