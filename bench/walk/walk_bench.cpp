// asset_store_stats and asset_gc bodies over 100,000 files, beside `du -sb`
// and, for the collection, both the one-thread `find -delete` and the
// equally parallel `xargs -P4 rm` (the collection walks with four threads)
// on identical trees in the same run. Each round builds fresh trees and
// turns the order of the sides, so none always meets another's leftovers
// (freed inodes, journal, discards). Prints per round and as medians: the
// times, the ratios (ours / reference; below 1 is faster) and how long each
// body holds the calling thread.
// Usage: bench_walk [files] [rounds]

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/src/assets/blob_store.h"
#include "shell/src/assets/store_walk.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// 256 prefix directories of key-named files (100 to 4,000 bytes), plus one
// temporary file per directory and a few non-key files.
void make_tree(const fs::path& blobs, unsigned files) {
  std::string data(4096, 'x');
  for (unsigned p = 0; p < 256; ++p) {
    char prefix[3];
    std::snprintf(prefix, sizeof prefix, "%02x", p);
    fs::create_directories(blobs / prefix);
  }
  for (unsigned i = 0; i < files; ++i) {
    char name[40];
    unsigned v = i * 2654435761u;
    if (i % 500 == 0)
      std::snprintf(name, sizeof name, "%02x/%08x00.part1-%u", v >> 24, v, i);
    else if (i % 997 == 0)
      std::snprintf(name, sizeof name, "%02x/notes%u.txt", v >> 24, i);
    else
      std::snprintf(name, sizeof name, "%02x/%08x%02x", v >> 24, v, i & 0xff);
    int fd = ::open((blobs / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    auto n = 100 + (v % 3900);
    if (::write(fd, data.data(), n) != static_cast<ssize_t>(n)) std::abort();
    ::close(fd);
  }
}

double run_command(const std::string& cmd) {
  auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
  return seconds_since(t);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Round {
  double stats, du, gc, find, xargs;
};

// One round in a fresh directory: statistics best of 5 each (warm caches
// for both, in the order `ours_first`), then one collection, one find and one
// xargs, each on a tree of its own, in the order that `turn` picks.
Round run_round(const fs::path& dir, unsigned files, bool ours_first, int turn) {
  make_tree(dir / "a" / "blobs", files);
  make_tree(dir / "b" / "blobs", files);
  make_tree(dir / "c" / "blobs", files);
  ::sync();  // every tree on disk before any is timed

  quillmarch::AssetStore store;
  store.root = dir / "a";
  const std::string du_cmd = "du -sb " + (dir / "b" / "blobs").string() + " > /dev/null";
  const std::string find_cmd = "find " + (dir / "b" / "blobs").string() + " -type f -delete";
  const std::string xargs_cmd =
      "find " + (dir / "c" / "blobs").string() + " -type f -print0 | xargs -0 -P4 -n 1000 rm -f";

  Round r{1e9, 1e9, 0, 0, 0};
  quillmarch::StoreStats stats;
  auto time_stats = [&] {
    auto t = Clock::now();
    stats = quillmarch::store_stats(store);
    r.stats = std::min(r.stats, seconds_since(t));
  };
  for (int i = 0; i < 5; ++i) {
    if (ours_first) time_stats();
    r.du = std::min(r.du, run_command(du_cmd));
    if (!ours_first) time_stats();
  }

  // Collection with an empty keep (every blob goes) against removing every
  // file: the same number of unlinks and listings. The sync between them
  // keeps one side's write-back out of the next one's time.
  quillmarch::GcResult gc;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) ::sync();
    switch ((turn + k) % 3) {
      case 0: {
        auto t = Clock::now();
        gc = quillmarch::collect_garbage(store, {});
        r.gc = seconds_since(t);
        break;
      }
      case 1:
        r.find = run_command(find_cmd);
        break;
      default:
        r.xargs = run_command(xargs_cmd);
        break;
    }
  }
  // Files left under a tree, all or only those named like blobs.
  auto left = [&](const char* side, bool keys_only) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir / side / "blobs", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() &&
          (!keys_only || quillmarch::is_blob_key(it->path().filename().string()))) {
        ++n;
      }
    }
    return n;
  };
  // Every side must have done its whole job: no blob is left under ours
  // (the non-key files may stay), no file under the references.
  if (left("a", true) != 0 || left("b", false) != 0 || left("c", false) != 0) {
    std::fprintf(stderr,
                 "a side left files behind: ours %zu blobs, find %zu files, xargs %zu files\n",
                 left("a", true), left("b", false), left("c", false));
    std::exit(1);
  }

  const char* first = ours_first ? "ours" : "reference";
  std::printf(
      "  %s first: asset_store_stats %.1f ms (%llu files, %llu bytes)  du -sb %.1f ms"
      "  ratio %.2f\n",
      first, r.stats * 1e3, static_cast<unsigned long long>(stats.blobs),
      static_cast<unsigned long long>(stats.bytes), r.du * 1e3, r.stats / r.du);
  static const char* const k_sides[] = {"ours", "find", "xargs"};
  std::printf(
      "  %s first: asset_gc %.1f ms (removed %llu, freed %llu)  find -delete %.1f ms"
      "  ratio %.2f  xargs -P4 rm %.1f ms  ratio %.2f\n",
      k_sides[turn % 3], r.gc * 1e3, static_cast<unsigned long long>(gc.removed),
      static_cast<unsigned long long>(gc.freed), r.find * 1e3, r.gc / r.find, r.xargs * 1e3,
      r.gc / r.xargs);
  std::error_code ec;
  fs::remove_all(dir / "a", ec);
  fs::remove_all(dir / "b", ec);
  fs::remove_all(dir / "c", ec);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned files = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 100000;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Under $TMPDIR (a tmpfs such as /dev/shm keeps the tree's creation short).
  std::string tmpl = (fs::temp_directory_path() / "bench_walk_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  std::printf("%d rounds of three trees of %u files in %s\n", rounds, files, dir.c_str());

  std::vector<double> stats, gc, stats_ratio, find_ratio, xargs_ratio;
  for (int i = 0; i < rounds; ++i) {
    Round r = run_round(dir, files, i % 2 == 0, i);
    stats.push_back(r.stats);
    gc.push_back(r.gc);
    stats_ratio.push_back(r.stats / r.du);
    find_ratio.push_back(r.gc / r.find);
    xargs_ratio.push_back(r.gc / r.xargs);
  }
  std::printf("median asset_store_stats / du -sb: %.2f\n", median(stats_ratio));
  std::printf("median asset_gc / find -delete (one thread): %.2f\n", median(find_ratio));
  std::printf("median asset_gc / xargs -P4 rm (four processes): %.2f\n", median(xargs_ratio));
  std::printf("thread held (median): asset_store_stats %.1f ms, asset_gc %.1f ms over %u files\n",
              median(stats) * 1e3, median(gc) * 1e3, files);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
