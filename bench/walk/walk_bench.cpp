// asset_store_stats and asset_gc bodies over 100,000 files, beside `du -sb`
// and, for the collection, both the one-thread `find -delete` and the
// equally parallel `xargs -P4 rm` (the collection walks with four threads)
// on identical trees in the same run. Every side is measured the same way:
// as a command of its own started through the shell and timed until it
// exits, ours being this program again with --side, so each pays one process
// start. Each round builds fresh trees and turns the order of the sides, so
// none always meets another's leftovers (freed inodes, journal, discards).
// Prints per round: the times and the ratios (ours / reference; below 1 is
// faster), the start of each side's program on an empty tree, and how long
// each body holds the calling thread (timed inside our process); then each
// ratio as its minimum, median and maximum over the rounds.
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

#include "bench/spread.h"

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

// What a command printed and how long it took from its start to its exit.
struct Ran {
  double seconds = 0;
  std::string out;
};

Ran run_command(const std::string& cmd) {
  Ran ran;
  auto t = Clock::now();
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) {
    std::fprintf(stderr, "cannot start: %s\n", cmd.c_str());
    std::exit(1);
  }
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) ran.out.append(buf, n);
  int status = ::pclose(pipe);
  ran.seconds = seconds_since(t);
  if (status != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
  return ran;
}

// Our side as a program: `bench_walk --side stats|gc ROOT` runs one body
// over the store at ROOT and prints "<ms the body held the thread> <files or
// removed> <bytes or freed>".
int run_side(const std::string& body, const fs::path& root) {
  auto t = Clock::now();
  std::uint64_t a = 0, b = 0;
  if (body == "stats") {
    auto stats = quillmarch::store_stats(root);
    a = stats.blobs;
    b = stats.bytes;
  } else if (body == "gc") {
    auto gc = quillmarch::collect_garbage(root, {});
    a = gc.removed;
    b = gc.freed;
  } else {
    std::fprintf(stderr, "unknown side %s\n", body.c_str());
    return 2;
  }
  std::printf("%.3f %llu %llu\n", seconds_since(t) * 1e3, static_cast<unsigned long long>(a),
              static_cast<unsigned long long>(b));
  return 0;
}

struct SideResult {
  double seconds = 0;  // from the start of the command to its exit
  double held_ms = 0;  // the body alone, inside the process
  unsigned long long count = 0, bytes = 0;
};

SideResult run_ours(const std::string& self, const char* body, const fs::path& root) {
  auto ran = run_command("'" + self + "' --side " + body + " '" + root.string() + "'");
  SideResult r;
  r.seconds = ran.seconds;
  if (std::sscanf(ran.out.c_str(), "%lf %llu %llu", &r.held_ms, &r.count, &r.bytes) != 3) {
    std::fprintf(stderr, "our side printed no result: %s\n", ran.out.c_str());
    std::exit(1);
  }
  return r;
}

struct Round {
  SideResult stats, gc;
  double du = 1e9, find = 0, xargs = 0;
  double ours_start = 1e9, du_start = 1e9;  // each program on an empty tree
};

// One round in a fresh directory: statistics best of 5 each (warm caches
// for both, in the order `ours_first`), then one collection, one find and one
// xargs, each on a tree of its own, in the order that `turn` picks.
Round run_round(const std::string& self, const fs::path& dir, unsigned files, bool ours_first,
                int turn) {
  make_tree(dir / "a" / "blobs", files);
  make_tree(dir / "b" / "blobs", files);
  make_tree(dir / "c" / "blobs", files);
  fs::create_directories(dir / "empty" / "blobs");
  ::sync();  // every tree on disk before any is timed

  const std::string du_cmd = "du -sb '" + (dir / "b" / "blobs").string() + "' > /dev/null";
  const std::string du_empty_cmd =
      "du -sb '" + (dir / "empty" / "blobs").string() + "' > /dev/null";
  const std::string find_cmd = "find '" + (dir / "b" / "blobs").string() + "' -type f -delete";
  const std::string xargs_cmd =
      "find '" + (dir / "c" / "blobs").string() + "' -type f -print0 | xargs -0 -P4 -n 1000 rm -f";

  Round r;
  r.stats.seconds = 1e9;
  auto time_stats = [&] {
    auto s = run_ours(self, "stats", dir / "a");
    if (s.seconds < r.stats.seconds) r.stats = s;
  };
  for (int i = 0; i < 5; ++i) {
    if (ours_first) time_stats();
    r.du = std::min(r.du, run_command(du_cmd).seconds);
    if (!ours_first) time_stats();
    r.ours_start = std::min(r.ours_start, run_ours(self, "stats", dir / "empty").seconds);
    r.du_start = std::min(r.du_start, run_command(du_empty_cmd).seconds);
  }

  // Collection with an empty keep (every blob goes) against removing every
  // file: the same number of unlinks and listings. The sync between them
  // keeps one side's write-back out of the next one's time.
  for (int k = 0; k < 3; ++k) {
    if (k > 0) ::sync();
    switch ((turn + k) % 3) {
      case 0:
        r.gc = run_ours(self, "gc", dir / "a");
        break;
      case 1:
        r.find = run_command(find_cmd).seconds;
        break;
      default:
        r.xargs = run_command(xargs_cmd).seconds;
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
      first, r.stats.seconds * 1e3, r.stats.count, r.stats.bytes, r.du * 1e3,
      r.stats.seconds / r.du);
  std::printf("  program start on an empty tree: ours %.1f ms  du -sb %.1f ms\n",
              r.ours_start * 1e3, r.du_start * 1e3);
  static const char* const k_sides[] = {"ours", "find", "xargs"};
  std::printf(
      "  %s first: asset_gc %.1f ms (removed %llu, freed %llu)  find -delete %.1f ms"
      "  ratio %.2f  xargs -P4 rm %.1f ms  ratio %.2f\n",
      k_sides[turn % 3], r.gc.seconds * 1e3, r.gc.count, r.gc.bytes, r.find * 1e3,
      r.gc.seconds / r.find, r.xargs * 1e3, r.gc.seconds / r.xargs);
  std::error_code ec;
  fs::remove_all(dir / "a", ec);
  fs::remove_all(dir / "b", ec);
  fs::remove_all(dir / "c", ec);
  fs::remove_all(dir / "empty", ec);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--side") return run_side(argv[2], argv[3]);
  unsigned files = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 100000;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    std::fprintf(stderr, "cannot find this program: %s\n", ec.message().c_str());
    return 1;
  }
  // Under $TMPDIR (a tmpfs such as /dev/shm keeps the tree's creation short).
  std::string tmpl = (fs::temp_directory_path() / "bench_walk_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  std::printf("%d rounds of three trees of %u files in %s\n", rounds, files, dir.c_str());

  std::vector<double> stats_held, gc_held, stats_ratio, find_ratio, xargs_ratio;
  for (int i = 0; i < rounds; ++i) {
    Round r = run_round(self, dir, files, i % 2 == 0, i);
    stats_held.push_back(r.stats.held_ms);
    gc_held.push_back(r.gc.held_ms);
    stats_ratio.push_back(r.stats.seconds / r.du);
    find_ratio.push_back(r.gc.seconds / r.find);
    xargs_ratio.push_back(r.gc.seconds / r.xargs);
  }
  bench::print_spread("asset_store_stats / du -sb", stats_ratio);
  bench::print_spread("asset_gc / find -delete (one thread)", find_ratio);
  bench::print_spread("asset_gc / xargs -P4 rm (four processes)", xargs_ratio);
  std::printf("thread held (median): asset_store_stats %.1f ms, asset_gc %.1f ms over %u files\n",
              bench::median(stats_held), bench::median(gc_held), files);
  fs::remove_all(dir, ec);
  return 0;
}
