#include "shell/src/assets/store_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>

#include "shell/src/assets/blob_store.h"

namespace quillmarch {

namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Takes over `fd` (closed on failure too).
DirHandle open_listing(int fd) {
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return nullptr;
  }
  return DirHandle(d);
}

// One listing per directory, depth first, links never followed: an entry is
// a directory only when the listing (or, where the file system leaves the
// kind open, an lstat-like query) says so. `path` holds the directory's
// path while its entries are handled; `on_file(dir_fd, name, path)` sees
// each non-directory entry, with `path` then naming the entry.
template <class OnFile>
void walk(DirHandle dir, std::string& path, OnFile& on_file) {
  int dfd = ::dirfd(dir.get());
  const std::size_t base = path.size();
  for (;;) {
    // readdir reports the end and a listing that cannot go on alike; both
    // end the walk of this directory as if it were complete.
    const dirent* e = ::readdir(dir.get());
    if (!e) break;
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // unreadable: skip
      is_dir = S_ISDIR(st.st_mode);
    }
    path.push_back('/');
    path.append(name);
    if (is_dir) {
      // O_NOFOLLOW: a directory swapped for a link since the listing is not entered.
      auto sub = open_listing(::openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) walk(std::move(sub), path, on_file);
    } else {
      on_file(dfd, e->d_name, name, path);
    }
    path.resize(base);
  }
}

template <class OnFile>
void walk_tree(const std::filesystem::path& dir, OnFile on_file) {
  auto listing = open_listing(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return;  // missing, not a directory, or refused: nothing to walk
  std::string path = dir.native();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  walk(std::move(listing), path, on_file);
}

// The entry's recorded size, without following a link; none when the entry
// cannot be read (for instance gone since the listing).
bool entry_size(int dfd, const char* name, std::uint64_t& size) {
  struct stat st;
  if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

void append_u64(std::string& out, std::uint64_t value) {
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char k_hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(k_hex[u >> 4]);
          out.push_back(k_hex[u & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or the
// negated length of its maximal invalid prefix (at least 1).
int utf8_sequence(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return -i;
    lo = 0x80;
    hi = 0xbf;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    int n = utf8_sequence(bytes);
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

void collect_gc_candidates(const std::filesystem::path& dir, const KeepSet& keep,
                           std::vector<GcCandidate>& candidates) {
  walk_tree(dir, [&](int dfd, const char* cname, std::string_view name, const std::string& path) {
    // A blob key is ASCII, so a name that is not valid text never passes.
    if (!is_blob_key(name)) return;
    if (!keep.empty() && keep.contains(name)) return;
    std::uint64_t size = 0;
    if (!entry_size(dfd, cname, size)) return;
    candidates.push_back(GcCandidate{path, size});
  });
}

void remove_part_files(const std::filesystem::path& dir) {
  walk_tree(dir, [](int dfd, const char* cname, std::string_view name, const std::string&) {
    if (name.find(".part") == std::string_view::npos) return;
    if (!is_valid_utf8(name)) return;  // counts as an empty name
    (void)::unlinkat(dfd, cname, 0);   // a failed sweep leaves the file for the next one
  });
}

void count_blobs(const std::filesystem::path& dir, std::uint64_t& files, std::uint64_t& bytes) {
  walk_tree(dir, [&](int dfd, const char* cname, std::string_view, const std::string&) {
    std::uint64_t size = 0;
    if (!entry_size(dfd, cname, size)) return;  // gone since the listing: not there to count
    files += 1;
    bytes += size;
  });
}

GcResult collect_garbage(const AssetStore& store, const KeepSet& keep) {
  const auto blobs = store.root / "blobs";
  std::vector<GcCandidate> candidates;
  collect_gc_candidates(blobs, keep, candidates);
  GcResult result;
  for (const auto& c : candidates) {
    if (::unlink(c.path.c_str()) != 0) continue;  // held, gone or refused: not counted
    result.removed += 1;
    result.freed += c.size;
  }
  remove_part_files(blobs);
  return result;
}

StoreStats store_stats(const AssetStore& store) {
  StoreStats stats;
  count_blobs(store.root / "blobs", stats.blobs, stats.bytes);
  stats.root = lossy_utf8(store.root.native());
  return stats;
}

std::string serialize_store_stats(StoreStats stats) {
  std::string out;
  out.reserve(128);
  out += "{\"root\":";
  append_json_string(out, stats.root);
  out += ",\"blobs\":";
  append_u64(out, stats.blobs);
  out += ",\"bytes\":";
  append_u64(out, stats.bytes);
  out += '}';
  return out;
}

std::string gc_result_to_json(const GcResult& result) {
  std::string out;
  out.reserve(48);
  out += '[';
  append_u64(out, result.removed);
  out += ',';
  append_u64(out, result.freed);
  out += ']';
  return out;
}

}  // namespace quillmarch
