#pragma once

// Garbage collection and statistics of the blob directory: three walks that
// list each directory once, never follow links and never fail.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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

// The files the first pass of a collection will delete, held until it has
// deleted them. A file is a directory of the walk and a name in it, with the
// size its listing recorded; each directory is stored once, as its name in
// its parent (a walked directory as the path it was given), and every name
// sits in one shared buffer, so a candidate costs no allocation of its own
// and no path is built per file. Not thread-safe; owned by one collection.
class GcCandidates {
 public:
  static constexpr std::uint32_t k_no_parent = 0xffffffff;

  // Records a directory and returns its number: a walked directory by its
  // path with `parent` k_no_parent, any other by its name in `parent`.
  std::uint32_t add_directory(std::uint32_t parent, std::string_view name);
  // Records the file `name` of `directory` (a number add_directory gave).
  void add_file(std::uint32_t directory, std::string_view name, std::uint64_t size);

  std::size_t size() const noexcept { return m_files.size(); }
  bool empty() const noexcept { return m_files.empty(); }

  // The i-th file in the order of recording (i < size()).
  std::uint32_t directory_of(std::size_t i) const noexcept { return m_files[i].directory; }
  const char* name_of(std::size_t i) const noexcept { return m_names.data() + m_files[i].name; }
  std::uint64_t size_of(std::size_t i) const noexcept { return m_files[i].size; }

  // A recorded directory's parent (k_no_parent for a walked one) and name;
  // names are NUL-terminated.
  std::uint32_t parent_of(std::uint32_t directory) const noexcept {
    return m_directories[directory].parent;
  }
  const char* directory_name(std::uint32_t directory) const noexcept {
    return m_names.data() + m_directories[directory].name;
  }

 private:
  struct Directory {
    std::uint32_t parent;
    std::size_t name;  // offset in m_names
  };
  struct File {
    std::uint64_t size;
    std::size_t name;  // offset in m_names
    std::uint32_t directory;
  };
  std::size_t add_name(std::string_view name);

  std::string m_names;  // every name, each followed by a NUL
  std::vector<Directory> m_directories;
  std::vector<File> m_files;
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
// recorded size, in the order of the walk; deletes nothing. Unlistable
// directories and unreadable entries are passed over silently.
void collect_gc_candidates(const std::filesystem::path& dir, const KeepSet& keep,
                           GcCandidates& candidates);

// Deletes every file under `dir` whose name (when valid UTF-8) contains
// ".part"; errors of the deletions are ignored.
void remove_part_files(const std::filesystem::path& dir);

// Adds the number of files under `dir` (every name, links included,
// directories not) to `files` and their recorded sizes to `bytes`.
void count_blobs(const std::filesystem::path& dir, std::uint64_t& files, std::uint64_t& bytes);

// Deletes the blobs of root/"blobs" whose keys are not in `keep` (all of
// them when `keep` is empty), then sweeps the temporary files. Each file is
// deleted by name within its directory, opened again without following a
// link, so no depth of tree is too long a path. Directories stay. Never
// fails: a deletion that fails leaves the file out of the result. Runs
// synchronously and takes no lock: the calling thread is held until it
// ends, and a large collection shares its deletions with helper threads.
GcResult collect_garbage(const std::filesystem::path& root, const KeepSet& keep);

// Counts the files of root/"blobs". Never fails; synchronous.
StoreStats store_stats(const std::filesystem::path& root);

// {"root":"...","blobs":N,"bytes":N}, compact, the root JSON-escaped.
std::string serialize_store_stats(const StoreStats& stats);

// "[removed,freed]".
std::string gc_result_to_json(const GcResult& result);

}  // namespace quillmarch
