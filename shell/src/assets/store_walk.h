#pragma once

// Garbage collection and statistics of the blob directory: three walks that
// list each directory once, never follow links and never fail.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "shell/src/assets/asset_store.h"

namespace quillmarch {

// Hashes texts and views alike, so the walk looks names up without copying.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// The keys the client keeps; matched byte for byte against file names.
using KeepSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// A file the first pass of a collection will delete, with the size its
// listing recorded.
struct GcCandidate {
  std::string path;
  std::uint64_t size = 0;
};

// What a collection removed: the blobs deleted by the first pass and the sum
// of their recorded sizes. Swept temporary files are in neither number.
struct GcResult {
  std::uint64_t removed = 0;
  std::uint64_t freed = 0;
  friend bool operator==(const GcResult&, const GcResult&) = default;
};

struct StoreStats {
  std::string root;         // the store root as text, invalid parts as U+FFFD
  std::uint64_t blobs = 0;  // files of every name at every depth under blobs
  std::uint64_t bytes = 0;  // their recorded sizes
};

// Appends every file under `dir` (links are files) whose name is a blob key
// not in `keep` (an empty `keep` holds nothing) to `candidates`, with its
// full path and recorded size. Unlistable directories and unreadable
// entries are passed over silently.
void collect_gc_candidates(const std::filesystem::path& dir, const KeepSet& keep,
                           std::vector<GcCandidate>& candidates);

// Deletes every file under `dir` whose name (when valid UTF-8) contains
// ".part"; errors of the deletions are ignored.
void remove_part_files(const std::filesystem::path& dir);

// Adds the number of files under `dir` (every name, links included,
// directories not) to `files` and their recorded sizes to `bytes`.
void count_blobs(const std::filesystem::path& dir, std::uint64_t& files, std::uint64_t& bytes);

// Deletes the blobs of root/"blobs" whose keys are not in `keep` (all of
// them when `keep` is empty), then sweeps the temporary files. Directories
// stay. Never fails: a deletion that fails leaves the file out of the
// result. Runs synchronously on the calling thread and takes no lock.
GcResult collect_garbage(const AssetStore& store, const KeepSet& keep);

// Counts the files of root/"blobs". Never fails; synchronous.
StoreStats store_stats(const AssetStore& store);

// {"root":"...","blobs":N,"bytes":N}, compact, the root JSON-escaped.
std::string serialize_store_stats(StoreStats stats);

// "[removed,freed]".
std::string gc_result_to_json(const GcResult& result);

// `bytes` as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace quillmarch
