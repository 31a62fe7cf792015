// Fetch benchmark: N assets of a realistic size mix, served by a local nginx
// on 127.0.0.1, downloaded (a) by 24 concurrent AssetStore::fetch calls into an
// asset store and (b) by `curl --parallel --parallel-max 24` into files, in
// the same run and alternating. Prints each round, then the wall-time and
// CPU-time ratios (ours / curl; below 1 is better) as their minimum, median
// and maximum over the rounds.
//
//   bench_fetch [--assets N] [--rounds R] [--workers N] [--blocking N] [--keep]
// --workers and --blocking set the runtime's thread counts (default: the
// runtime's own). $TMPDIR chooses the file system written to.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include "bench/host_steal.h"
#include "bench/spread.h"
#include "sash/core/runtime.h"
#include "sash/http/testing/nginx_server.h"
#include "shell/src/assets/asset_store.h"
#include "shell/src/assets/blob_store.h"
#include "shell/src/assets/upstream.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Asset {
  std::string path;  // below the host, no leading '/'
  std::string key;
  std::size_t size;
};

// CPU seconds of this process's threads by role, read from /proc: the HTTP
// client's thread, the runtime's workers, and the rest but the main thread
// (the blocking pool).
struct ThreadCpu {
  double http = 0, workers = 0, blocking = 0;
};

struct Sample {
  double wall = 0;      // seconds
  double cpu = 0;       // user + system seconds
  long switches = 0;    // context switches
  long faults = 0;      // minor page faults
  double steal = 0;     // seconds the host took from this machine meanwhile
  ThreadCpu threads{};  // ours only
};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}
double cpu_of(const rusage& r) { return seconds(r.ru_utime) + seconds(r.ru_stime); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_fetch: %s\n", what.c_str());
  std::exit(1);
}

// Size mix of a game's assets: many small (icons, JSON, short sounds), fewer
// medium (textures, models), a few large (atlases, music).
std::vector<Asset> make_assets(const fs::path& www, std::size_t count) {
  std::mt19937_64 rng(42);
  std::vector<Asset> assets;
  std::vector<char> data;
  fs::create_directories(www / "assets");
  for (std::size_t i = 0; i < count; ++i) {
    std::uniform_real_distribution<double> pick(0, 1);
    double p = pick(rng);
    std::size_t lo, hi;
    if (p < 0.75)
      lo = 512, hi = 16 << 10;
    else if (p < 0.97)
      lo = 16 << 10, hi = 128 << 10;
    else
      lo = 128 << 10, hi = 1 << 20;
    std::size_t size = std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    // Distinct 10-hex-digit keys spread over the prefix directories.
    std::uint64_t h = (static_cast<std::uint64_t>(i + 1) * 0x9E3779B97F4A7C15ull) >> 24;
    char key[16];
    std::snprintf(key, sizeof key, "%010llx", static_cast<unsigned long long>(h & 0xFFFFFFFFFFull));
    Asset a{fmt::format("assets/{}.bin", i), key, size};
    data.resize(size);
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(www / a.path, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(size));
    assets.push_back(std::move(a));
  }
  return assets;
}

pid_t spawn(const std::vector<std::string>& args, const char* out_file = nullptr) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_file) {
    posix_spawn_file_actions_addopen(&actions, 1, out_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, out_file, O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die(fmt::format("cannot start {}: {}", args[0], std::strerror(rc)));
  return pid;
}

ThreadCpu thread_cpu() {
  ThreadCpu out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::string self = std::to_string(::getpid());
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the parenthesised name: state is the 3rd, utime the 14th.
    auto close = line.rfind(')');
    auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    double cpu = (utime + stime) / tick;
    if (name == "sash-http")
      out.http += cpu;
    else if (name == "sash-worker")
      out.workers += cpu;
    else
      out.blocking += cpu;
  }
  return out;
}

Sample run_ours(const std::vector<Asset>& assets, const fs::path& root, const std::string& base,
                sash::Runtime::Options threads) {
  fs::remove_all(root);
  sash::Runtime runtime(threads);
  auto opened = quillmarch::AssetStore::open(
      root, base, {std::string(quillmarch::k_user_agent), {}}, runtime.blocking_pool());
  if (!opened) die(opened.error().message());
  auto store = std::move(*opened);

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failures{0};
  auto lane = [](std::shared_ptr<quillmarch::AssetStore> s, const std::vector<Asset>* list,
                 std::atomic<std::size_t>* counter,
                 std::atomic<std::size_t>* failed) -> sash::Task<void> {
    for (std::size_t i; (i = counter->fetch_add(1)) < list->size();) {
      const Asset& a = (*list)[i];
      auto call = s->fetch(a.path, "v=" + a.key, a.key);
      auto r = co_await std::move(call);
      if (!r || r->size() != a.size) failed->fetch_add(1);
    }
  };
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const double steal0 = bench::steal_seconds();
  auto t0 = Clock::now();
  std::vector<sash::JoinHandle<void>> lanes;
  for (std::size_t i = 0; i < quillmarch::k_download_permits; ++i) {
    lanes.push_back(runtime.spawn_joinable(lane(store, &assets, &next, &failures)));
  }
  for (auto& l : lanes) {
    auto joined = asio::co_spawn(runtime.executor(), l.join(), asio::use_future);
    joined.get();
  }
  auto t1 = Clock::now();
  getrusage(RUSAGE_SELF, &after);
  const double steal = bench::steal_seconds() - steal0;
  const ThreadCpu by_thread = thread_cpu();
  if (failures) die(fmt::format("{} fetches failed", failures.load()));
  for (const auto& a : assets) {
    auto p = quillmarch::existing_blob(store->root(), a.key);
    if (!p || fs::file_size(*p) != a.size) die("blob missing or wrong: " + a.key);
  }
  return {std::chrono::duration<double>(t1 - t0).count(),
          cpu_of(after) - cpu_of(before),
          after.ru_nvcsw - before.ru_nvcsw + after.ru_nivcsw - before.ru_nivcsw,
          after.ru_minflt - before.ru_minflt,
          steal,
          by_thread};
}

Sample run_curl(const std::vector<Asset>& assets, const fs::path& root, const std::string& base,
                const fs::path& config) {
  fs::remove_all(root);
  {
    std::ofstream cfg(config);
    for (const auto& a : assets) {
      auto out = quillmarch::blob_path(root, a.key);
      cfg << "url = \"" << base << '/' << a.path << "?v=" << a.key << "\"\n"
          << "output = \"" << out.string() << "\"\n";
    }
  }
  const double steal0 = bench::steal_seconds();
  auto t0 = Clock::now();
  pid_t pid = spawn({"curl", "--silent", "--no-progress-meter", "--show-error", "--fail",
                     "--create-dirs", "--parallel", "--parallel-max", "24", "--user-agent",
                     std::string(quillmarch::k_user_agent), "--config", config.string()});
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) die("wait for curl");
  auto t1 = Clock::now();
  const double steal = bench::steal_seconds() - steal0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl failed");
  for (const auto& a : assets) {
    auto p = quillmarch::blob_path(root, a.key);
    std::error_code ec;
    if (fs::file_size(p, ec) != a.size) die("curl file missing or wrong: " + a.key);
  }
  return {std::chrono::duration<double>(t1 - t0).count(),
          cpu_of(usage),
          usage.ru_nvcsw + usage.ru_nivcsw,
          usage.ru_minflt,
          steal,
          {}};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 4000;
  int rounds = 7;
  bool keep = false;
  sash::Runtime::Options threads;  // the runtime's defaults unless given
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--assets" && i + 1 < argc)
      count = std::stoul(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::stoi(argv[++i]);
    else if (a == "--workers" && i + 1 < argc)
      threads.worker_threads = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (a == "--blocking" && i + 1 < argc)
      threads.blocking_threads = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (a == "--keep")
      keep = true;
    else
      die("usage: bench_fetch [--assets N] [--rounds R] [--workers N] [--blocking N] [--keep]");
  }
  ::signal(SIGPIPE, SIG_IGN);

  // $TMPDIR (e.g. /dev/shm) chooses the file system both sides write to.
  std::string tmpl = (fs::temp_directory_path() / "bench_fetch-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  fs::path dir = tmpl;
  ::chmod(dir.c_str(), 0755);
  auto assets = make_assets(dir / "www", count);
  std::size_t total = 0;
  for (const auto& a : assets) total += a.size;

  auto nginx =
      sash::http::testing::NginxServer::start({.work_dir = dir / "nginx", .root = dir / "www"});
  if (!nginx) die(nginx.error().message());
  std::string base = (*nginx)->base_url();
  std::printf("bench_fetch: %zu assets, %.1f MiB, 24 in flight, nginx on %s, %d rounds\n", count,
              static_cast<double>(total) / (1 << 20), base.c_str(), rounds);

  // Warm the page cache and nginx's open files once, unmeasured.
  run_curl(assets, dir / "warm", base, dir / "curl.cfg");

  std::vector<double> ours_wall, ours_cpu, curl_wall, curl_cpu, wall_ratio, cpu_ratio;
  for (int r = 0; r < rounds; ++r) {
    // Alternate the order so neither side always runs on a warmer machine.
    Sample o, c;
    if (r % 2 == 0) {
      o = run_ours(assets, dir / "ours", base, threads);
      c = run_curl(assets, dir / "curl", base, dir / "curl.cfg");
    } else {
      c = run_curl(assets, dir / "curl", base, dir / "curl.cfg");
      o = run_ours(assets, dir / "ours", base, threads);
    }
    std::printf(
        "  round %d: AssetStore::fetch %.3f s wall %.3f s cpu (http %.2f, workers %.2f, blocking "
        "%.2f) %ld switches"
        " %ld faults %.2f s steal | curl %.3f s wall %.3f s cpu %ld switches %ld faults %.2f s "
        "steal\n",
        r + 1, o.wall, o.cpu, o.threads.http, o.threads.workers, o.threads.blocking, o.switches,
        o.faults, o.steal, c.wall, c.cpu, c.switches, c.faults, c.steal);
    ours_wall.push_back(o.wall);
    ours_cpu.push_back(o.cpu);
    curl_wall.push_back(c.wall);
    curl_cpu.push_back(c.cpu);
    wall_ratio.push_back(o.wall / c.wall);
    cpu_ratio.push_back(o.cpu / c.cpu);
  }
  nginx->reset();

  std::printf("median: AssetStore::fetch %.3f s wall, %.3f s cpu; curl %.3f s wall, %.3f s cpu\n",
              bench::median(ours_wall), bench::median(ours_cpu), bench::median(curl_wall),
              bench::median(curl_cpu));
  bench::print_spread("wall-time ratio (AssetStore::fetch / curl)", wall_ratio, "(target <= 1)");
  bench::print_spread("cpu-time ratio  (AssetStore::fetch / curl)", cpu_ratio, "(target < 1)");
  if (!keep) fs::remove_all(dir);
  return 0;
}
