// asset_store_stats and asset_gc bodies over 100,000 files, beside `du -sb`
// and `find -delete` on identical trees in the same run. Prints the times,
// the ratios (ours / reference; below 1 is faster) and how long each body
// holds the calling thread. Usage: bench_walk [files]

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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
    if (i % 500 == 0) std::snprintf(name, sizeof name, "%02x/%08x00.part1-%u", v >> 24, v, i);
    else if (i % 997 == 0) std::snprintf(name, sizeof name, "%02x/notes%u.txt", v >> 24, i);
    else std::snprintf(name, sizeof name, "%02x/%08x%02x", v >> 24, v, i & 0xff);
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


}  // namespace

int main(int argc, char** argv) {
  unsigned files = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 100000;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Under $TMPDIR (a tmpfs such as /dev/shm keeps the tree's creation short).
  std::string tmpl = (fs::temp_directory_path() / "bench_walk_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  std::printf("building two trees of %u files in %s ...\n", files, dir.c_str());
  make_tree(dir / "a" / "blobs", files);
  make_tree(dir / "b" / "blobs", files);
  ::sync();  // both trees on disk before either is timed

  quillmarch::AssetStore store;
  store.root = dir / "a";

  // Statistics: best of 5, warm caches for both.
  double ours_stats = 1e9, du = 1e9;
  quillmarch::StoreStats stats;
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    stats = quillmarch::store_stats(store);
    ours_stats = std::min(ours_stats, seconds_since(t));
    du = std::min(du, run_command("du -sb " + (dir / "b" / "blobs").string() + " > /dev/null"));
  }
  std::printf("asset_store_stats: %.1f ms (%llu files, %llu bytes)  du -sb: %.1f ms  ratio %.2f\n",
              ours_stats * 1e3, static_cast<unsigned long long>(stats.blobs),
              static_cast<unsigned long long>(stats.bytes), du * 1e3, ours_stats / du);

  // Collection with an empty keep (every blob goes) against find -delete of
  // every file: the same number of unlinks and listings.
  auto t = Clock::now();
  auto gc = quillmarch::collect_garbage(store, {});
  double ours_gc = seconds_since(t);
  double find = run_command("find " + (dir / "b" / "blobs").string() + " -type f -delete");
  std::printf("asset_gc: %.1f ms (removed %llu, freed %llu)  find -delete: %.1f ms  ratio %.2f\n",
              ours_gc * 1e3, static_cast<unsigned long long>(gc.removed),
              static_cast<unsigned long long>(gc.freed), find * 1e3, ours_gc / find);
  std::printf("thread held: asset_store_stats %.1f ms, asset_gc %.1f ms over %u files\n", ours_stats * 1e3,
              ours_gc * 1e3, files);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
