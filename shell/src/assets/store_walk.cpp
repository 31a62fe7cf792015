#include "shell/src/assets/store_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sash/base/ascii.h"
#include "sash/base/fd.h"
#include "sash/base/json_writer.h"
#include "sash/base/utf8.h"
#include "shell/src/assets/blob_store.h"

namespace quillmarch {

namespace {

// A non-directory entry as a walk hands it to its file step. Valid only
// during the step: the name lives in the listing's buffer.
class FileEntry {
 public:
  FileEntry(int dir_fd, std::uint32_t directory, std::string_view name,
            std::optional<std::uint64_t> listed_size) noexcept
      : m_dir_fd(dir_fd), m_directory(directory), m_name(name), m_listed_size(listed_size) {}

  int dir_fd() const noexcept { return m_dir_fd; }
  // The number the walk's directory hook gave the entry's directory.
  std::uint32_t directory() const noexcept { return m_directory; }
  const char* c_name() const noexcept { return m_name.data(); }  // NUL-terminated
  std::string_view name() const noexcept { return m_name; }

  // The size recorded for the entry, links not followed. The listing leaves
  // sizes out, so this is one query relative to the open directory, none
  // when the kind query already read it; nullopt when the entry cannot be
  // read (for instance gone since the listing).
  std::optional<std::uint64_t> size() const noexcept {
    if (m_listed_size) return m_listed_size;
    struct stat st;
    if (::fstatat(m_dir_fd, c_name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  int m_dir_fd;
  std::uint32_t m_directory;
  std::string_view m_name;
  std::optional<std::uint64_t> m_listed_size;
};

// Raw listings of 32 KiB: a prefix directory of a few hundred blobs in one
// read, like readdir's own buffer, without its allocation per directory.
constexpr std::size_t k_listing_bytes = std::size_t{32} * 1024;

// A directory being listed, with the part of its listing not yet handled.
// Levels are kept after their walk ends so the next directory at the same
// depth reuses the buffer.
struct Level {
  sash::UniqueFd fd;
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(k_listing_bytes);
  std::size_t next = 0;  // offset of the next raw entry in `buffer`
  std::size_t end = 0;   // bytes the last read filled
  std::uint32_t directory = 0;
};

// The one walk under every pass. One listing per directory, in the order
// the listing yields its entries, depth first and without recursion:
// `levels` holds one open directory per depth, so only the descriptors the
// process may hold bound the depth (a directory that cannot be opened for
// want of one is passed over like any unlistable one). An
// entry's kind comes from the listing alone, links never followed; only
// where the file system leaves the kind open is it asked, once, without
// following a link (and the size it reports is kept for the step). An
// entry that cannot be read, or a directory that cannot be opened, is
// skipped silently. `on_directory(parent, name)` numbers each directory
// entered (`dir` itself with parent k_no_parent and its path as name);
// `on_file(const FileEntry&)` sees every other entry.
template <class OnFile, class OnDirectory>
void walk(const std::filesystem::path& dir, OnFile&& on_file, OnDirectory&& on_directory) {
  sash::UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return;  // missing, not a directory, or refused: nothing to walk
  std::vector<Level> levels(1);
  levels[0].fd = std::move(root);
  levels[0].directory = on_directory(GcCandidates::k_no_parent, dir.native());
  std::size_t depth = 1;
  while (depth > 0) {
    Level& level = levels[depth - 1];
    if (level.next == level.end) {
      // The end and a listing that cannot go on alike end this directory as
      // if it were complete.
      ssize_t n = ::getdents64(level.fd.get(), level.buffer.get(), k_listing_bytes);
      if (n <= 0) {
        level.fd.reset();
        level.next = level.end = 0;
        --depth;
        continue;
      }
      level.next = 0;
      level.end = static_cast<std::size_t>(n);
    }
    const auto* e = reinterpret_cast<const struct dirent64*>(level.buffer.get() + level.next);
    level.next += e->d_reclen;
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;

    bool is_dir = e->d_type == DT_DIR;
    std::optional<std::uint64_t> size;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(level.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // unreadable
      is_dir = S_ISDIR(st.st_mode);
      size = static_cast<std::uint64_t>(st.st_size);
    }
    if (!is_dir) {
      on_file(FileEntry(level.fd.get(), level.directory, name, size));
      continue;
    }
    // O_NOFOLLOW: a directory swapped for a link since the listing is not entered.
    sash::UniqueFd sub(
        ::openat(level.fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;  // unlistable: passed over
    const std::uint32_t number = on_directory(level.directory, std::string_view(name));
    if (depth == levels.size()) levels.emplace_back();  // `level` and `e` are not used below
    Level& child = levels[depth];
    child.fd = std::move(sub);
    child.directory = number;
    ++depth;
  }
}

// The walk of the passes that need no directory numbers.
template <class OnFile>
void walk_files(const std::filesystem::path& dir, OnFile&& on_file) {
  walk(dir, on_file, [](std::uint32_t, std::string_view) { return std::uint32_t{0}; });
}

// Opens the directories of recorded candidates again for their deletion,
// each relative to its parent and never through a link, keeping open the
// chain from a walked directory down to the last one asked for. A
// directory's files come in runs (depth first), so each run costs one open
// per level that changed, not one per file.
class DirectoryChain {
 public:
  explicit DirectoryChain(const GcCandidates& candidates) : m_candidates(candidates) {}

  // A descriptor of `directory`, valid until the next call; -1 when it or
  // one of its parents can no longer be opened.
  int open(std::uint32_t directory) {
    if (directory == m_last) return m_last_fd;
    // The directory's ancestors, from its walked directory downwards.
    m_wanted.clear();
    for (std::uint32_t d = directory; d != GcCandidates::k_no_parent;
         d = m_candidates.parent_of(d)) {
      m_wanted.push_back(d);
    }
    std::reverse(m_wanted.begin(), m_wanted.end());
    std::size_t keep = 0;  // levels already open from the last call
    while (keep < m_open.size() && keep < m_wanted.size() && m_open[keep].first == m_wanted[keep]) {
      ++keep;
    }
    m_open.resize(keep);
    m_last = directory;
    m_last_fd = -1;
    for (std::size_t i = keep; i < m_wanted.size(); ++i) {
      const char* name = m_candidates.directory_name(m_wanted[i]);
      // O_PATH: the descriptor only anchors the deletions.
      int fd = i == 0 ? ::open(name, O_PATH | O_DIRECTORY | O_CLOEXEC)
                      : ::openat(m_open.back().second.get(), name,
                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return -1;
      m_open.emplace_back(m_wanted[i], sash::UniqueFd(fd));
    }
    m_last_fd = m_open.back().second.get();
    return m_last_fd;
  }

 private:
  const GcCandidates& m_candidates;
  std::vector<std::pair<std::uint32_t, sash::UniqueFd>> m_open;  // walked directory first
  std::vector<std::uint32_t> m_wanted;
  std::uint32_t m_last = GcCandidates::k_no_parent;
  int m_last_fd = -1;
};

// Deletes candidates [begin, end) in the order of collection, adding each
// deleted one to `result` as it goes; a deletion that fails (held, gone,
// refused, or its directory gone) is left out.
void delete_range(const GcCandidates& candidates, std::size_t begin, std::size_t end,
                  GcResult& result) {
  DirectoryChain chain(candidates);
  for (std::size_t i = begin; i < end; ++i) {
    int dfd = chain.open(candidates.directory_of(i));
    if (dfd < 0 || ::unlinkat(dfd, candidates.name_of(i), 0) != 0) continue;
    result.removed += 1;
    result.freed += candidates.size_of(i);
  }
}

// Below this many candidates a second thread costs more than it saves.
constexpr std::size_t k_parallel_deletion_min = 4096;

// Deletes every candidate. Unlinks in different directories hardly contend
// in the kernel, so a large collection is split at directory runs over
// up to four threads (the caller's among them): the caller is held
// for a fraction of the time. A thread that cannot be started leaves its
// share to the caller.
GcResult delete_candidates(const GcCandidates& candidates) {
  const std::size_t n = candidates.size();
  const std::size_t threads =
      n < k_parallel_deletion_min
          ? 1
          : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  if (threads == 1) {
    GcResult result;
    delete_range(candidates, 0, n, result);
    return result;
  }

  // Share boundaries, each moved forward to the start of a directory's run
  // so a run is never split between two threads.
  std::vector<std::size_t> bounds{0};
  for (std::size_t t = 1; t < threads; ++t) {
    std::size_t b = std::max(bounds.back(), n * t / threads);
    while (b > 0 && b < n && candidates.directory_of(b) == candidates.directory_of(b - 1)) ++b;
    bounds.push_back(b);
  }
  bounds.push_back(n);

  std::vector<GcResult> results(threads);
  auto delete_share = [&](std::size_t t) noexcept {
    try {
      delete_range(candidates, bounds[t], bounds[t + 1], results[t]);
    } catch (const std::bad_alloc&) {
      // Out of memory for a directory chain: the rest of the share stays,
      // as if its deletions had failed.
    }
  };
  // Reserved up front: once a helper runs, nothing here may throw.
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  std::vector<std::size_t> inline_shares;
  inline_shares.reserve(threads);
  inline_shares.push_back(0);
  for (std::size_t t = 1; t < threads; ++t) {
    if (bounds[t] == bounds[t + 1]) continue;  // a share the runs left empty
    try {
      helpers.emplace_back(delete_share, t);
    } catch (const std::system_error&) {
      inline_shares.push_back(t);
    }
  }
  for (std::size_t t : inline_shares) delete_share(t);
  for (auto& h : helpers) h.join();

  GcResult total;
  for (const auto& r : results) {
    total.removed += r.removed;
    total.freed += r.freed;
  }
  return total;
}

}  // namespace

std::size_t GcCandidates::add_name(std::string_view name) {
  std::size_t at = m_names.size();
  m_names.append(name);
  m_names.push_back('\0');
  return at;
}

std::uint32_t GcCandidates::add_directory(std::uint32_t parent, std::string_view name) {
  m_directories.push_back(Directory{parent, add_name(name)});
  return static_cast<std::uint32_t>(m_directories.size() - 1);
}

void GcCandidates::add_file(std::uint32_t directory, std::string_view name, std::uint64_t size) {
  m_files.push_back(File{size, add_name(name), directory});
}

void collect_gc_candidates(const std::filesystem::path& dir, const KeepSet& keep,
                           GcCandidates& candidates) {
  walk(
      dir,
      [&](const FileEntry& e) {
        // A blob key is ASCII, so a name that is not valid text never passes.
        if (!is_blob_key(e.name())) return;
        if (!keep.empty() && keep.contains(e.name())) return;
        auto size = e.size();
        if (!size) return;  // unreadable: skipped
        candidates.add_file(e.directory(), e.name(), *size);
      },
      [&](std::uint32_t parent, std::string_view name) {
        return candidates.add_directory(parent, name);
      });
}

void remove_part_files(const std::filesystem::path& dir) {
  walk_files(dir, [](const FileEntry& e) {
    if (e.name().find(".part") == std::string_view::npos) return;
    if (!sash::is_valid_utf8(e.name())) return;   // counts as an empty name
    (void)::unlinkat(e.dir_fd(), e.c_name(), 0);  // a failed sweep leaves the file for the next one
  });
}

void count_blobs(const std::filesystem::path& dir, std::uint64_t& files, std::uint64_t& bytes) {
  walk_files(dir, [&](const FileEntry& e) {
    auto size = e.size();
    if (!size) return;  // gone since the listing: not there to count
    files += 1;
    bytes += *size;
  });
}

GcResult collect_garbage(const std::filesystem::path& root, const KeepSet& keep) {
  const auto blobs = root / "blobs";
  GcCandidates candidates;
  collect_gc_candidates(blobs, keep, candidates);
  GcResult result = delete_candidates(candidates);
  remove_part_files(blobs);
  return result;
}

StoreStats store_stats(const std::filesystem::path& root) {
  StoreStats stats;
  count_blobs(root / "blobs", stats.blobs, stats.bytes);
  stats.root = sash::to_valid_utf8(root.native());
  return stats;
}

std::string serialize_store_stats(const StoreStats& stats) {
  std::string out;
  out.reserve(128);
  sash::JsonWriter(out)
      .begin_object()
      .key("root")
      .value(std::string_view(stats.root))
      .key("blobs")
      .value(stats.blobs)
      .key("bytes")
      .value(stats.bytes)
      .end_object();
  return out;
}

std::string gc_result_to_json(const GcResult& result) {
  std::string out;
  out.reserve(48);
  sash::JsonWriter(out).begin_array().value(result.removed).value(result.freed).end_array();
  return out;
}

}  // namespace quillmarch
