// A full install of a few thousand assets from a local nginx with 24 lanes,
// beside `curl --parallel --parallel-max 24` and `aria2c -j 24` fetching the
// same list into the same layout in the same run. Prints wall and CPU times
// and their ratios (ours / reference; below 1 is better, each as its
// minimum, median and maximum over the rounds), then the cost per
// entry of a run over the fully stored list. Every side starts each round
// cold, with no connection open to the server (ours from a new app, whose
// start is not timed), and every side's tree is checked byte for byte after
// each round.
// Usage: bench_prefetch [assets] [rounds]; $TMPDIR chooses the file system.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/host_steal.h"
#include "bench/spread.h"
#include "sash/http/testing/nginx_server.h"
#include "shell/src/assets/blob_store.h"
#include "shell/src/commands/testing/test_upstream.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Cost {
  double wall = 0;
  double cpu = 0;
  double steal = 0;  // seconds the host took from this machine meanwhile
};

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Cost run_tool(const std::string& cmd) {
  double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  double steal0 = bench::steal_seconds();
  auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
  return {std::chrono::duration<double>(Clock::now() - t).count(),
          cpu_seconds(RUSAGE_CHILDREN) - cpu0, bench::steal_seconds() - steal0};
}

// Compares each downloaded file under `root` (blobs/xx/key) with the bytes
// the server holds; prints the first mismatch and counts them all.
struct Expected {
  std::string key;
  const char* bytes;
  std::size_t size;
};

bool tree_matches(const fs::path& root, const std::vector<Expected>& expected, const char* who) {
  std::size_t wrong = 0;
  std::string got;
  for (const auto& e : expected) {
    auto file = quillmarch::blob_path(root, e.key);
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    got.assign(ec ? 0 : size, '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    if (ec || !in || got.size() != e.size || got.compare(0, got.size(), e.bytes, e.size) != 0) {
      if (wrong == 0)
        std::fprintf(stderr, "%s: %s does not hold the served bytes\n", who, e.key.c_str());
      ++wrong;
    }
  }
  if (wrong) std::fprintf(stderr, "%s: %zu of %zu files wrong\n", who, wrong, expected.size());
  return wrong == 0;
}

std::string key_of(unsigned i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%010x", 0x20000000u + i * 40503u);
  return buf;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a throw ends the run with its text, as it should
int main(int argc, char** argv) {
  const unsigned count = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 3000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string tmpl = (fs::temp_directory_path() / "bench_prefetch_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  // nginx's workers run as another user: they must be able to read the files.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);

  // A realistic mix: mostly small sprites and data, some textures and sounds,
  // a few large bundles.
  std::mt19937 rng(7);
  json entries = json::array();
  std::vector<Expected> expected;
  std::uint64_t total = 0;
  std::string block(8 << 20, '\0');
  for (auto& c : block) c = static_cast<char>(rng());
  fs::create_directories(dir / "www" / "a");
  for (unsigned i = 0; i < count; ++i) {
    unsigned r = rng() % 100;
    const std::size_t kib = 1024;
    const std::size_t mib = 1024 * kib;
    std::size_t size = r < 70   ? kib + rng() % (48 * kib)
                       : r < 97 ? 100 * kib + rng() % (300 * kib)
                                : mib + rng() % (3 * mib);
    auto path = "a/" + std::to_string(i) + ".bin";
    std::ofstream(dir / "www" / path, std::ios::binary)
        .write(block.data() + (i % 1024), static_cast<std::streamsize>(size));
    entries.push_back({path, key_of(i), size});
    expected.push_back({key_of(i), block.data() + (i % 1024), size});
    total += size;
  }
  std::printf("%u assets, %.1f MB\n", count, static_cast<double>(total) / 1e6);

  auto nginx =
      sash::http::testing::NginxServer::start({.work_dir = dir / "nginx", .root = dir / "www"});
  if (!nginx) {
    std::fprintf(stderr, "%s\n", nginx.error().message().c_str());
    return 1;
  }
  const std::string base = (*nginx)->base_url();

  // Reference tools: the same URLs (with the ?v= query) into blobs/xx/key.
  {
    std::ofstream curl_cfg(dir / "curl.cfg");
    std::ofstream aria_in(dir / "aria.txt");
    for (const auto& e : entries) {
      std::string key = e[1];
      std::string url = base;
      url.append("/").append(e[0].get<std::string>()).append("?v=").append(key);
      curl_cfg << "url = \"" << url << "\"\noutput = \""
               << (dir / "curl" / "blobs" / key.substr(0, 2) / key).string() << "\"\n";
      aria_in << url << "\n  dir=" << (dir / "aria" / "blobs" / key.substr(0, 2)).string()
              << "\n  out=" << key << "\n";
    }
  }
  const std::string curl_cmd =
      "curl -s --no-progress-meter --parallel --parallel-max 24 --create-dirs -K " +
      (dir / "curl.cfg").string();
  const std::string aria_cmd =
      "aria2c -q -j 24 --max-connection-per-server=1 --file-allocation=none "
      "--allow-overwrite=true --auto-file-renaming=false -i " +
      (dir / "aria.txt").string();

  // Ours: the real command path on the in-process backend, a new app (and
  // so a new HTTP client with no open connection) for each round, as each
  // tool is a new process.
  std::unique_ptr<sash::testing::TestApp> app;
  auto fresh_app = [&] {
    if (app) app->stop();
    app.reset();
    app = quillmarch::testing::start_store_app(dir / "ours", base);
    if (app->startup_error()) {
      std::fprintf(stderr, "start-up failed: %s\n", app->startup_error()->c_str());
      std::exit(1);
    }
  };
  auto install = [&]() {
    auto finals = quillmarch::testing::final_events(app->backend());
    double cpu0 = cpu_seconds(RUSAGE_SELF);
    double steal0 = bench::steal_seconds();
    auto t = Clock::now();
    app->invoke("asset_prefetch_start", json{{"entries", entries}, {"lanes", 24}});
    quillmarch::testing::wait_final_events(app->backend(), finals + 1);
    return Cost{std::chrono::duration<double>(Clock::now() - t).count(),
                cpu_seconds(RUSAGE_SELF) - cpu0, bench::steal_seconds() - steal0};
  };

  // Warm the page cache and nginx once, unmeasured; then rounds in turning
  // order, each tool into an empty tree, and the medians.
  run_tool(curl_cmd);
  auto check_progress = [&] {
    auto done = json::parse(app->invoke("asset_prefetch_progress").text);
    if (done["done"] != count || done["failed"] != 0) {
      std::fprintf(stderr, "prefetch incomplete: %s\n", done.dump().c_str());
      std::exit(1);
    }
  };
  auto check_tree = [&](const char* side) {
    if (!tree_matches(dir / side, expected, side)) std::exit(1);
  };
  std::vector<Cost> ours, curl, aria;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
        case 0:
          fs::remove_all(dir / "ours" / "blobs");
          fresh_app();
          ours.push_back(install());
          check_progress();
          check_tree("ours");
          break;
        case 1:
          fs::remove_all(dir / "curl");
          curl.push_back(run_tool(curl_cmd));
          check_tree("curl");
          break;
        default:
          fs::remove_all(dir / "aria");
          aria.push_back(run_tool(aria_cmd));
          check_tree("aria");
          break;
      }
    }
    std::printf(
        "  round %d: ours %.2f s wall %.2f s cpu %.2f s steal | curl %.2f s wall %.2f s cpu %.2f s "
        "steal"
        " | aria2 %.2f s wall %.2f s cpu %.2f s steal\n",
        r + 1, ours.back().wall, ours.back().cpu, ours.back().steal, curl.back().wall,
        curl.back().cpu, curl.back().steal, aria.back().wall, aria.back().cpu, aria.back().steal);
  }
  auto medians = [](const char* side, const std::vector<Cost>& v) {
    std::vector<double> wall, cpu;
    for (const auto& c : v) {
      wall.push_back(c.wall);
      cpu.push_back(c.cpu);
    }
    std::printf("median %-6s wall %.2f s  cpu %.2f s\n", side, bench::median(wall),
                bench::median(cpu));
  };
  medians("ours:", ours);
  medians("curl:", curl);
  medians("aria2:", aria);
  // Ratios within each round, whose sides ran back to back.
  auto ratios = [&](const std::vector<Cost>& reference, double Cost::*field) {
    std::vector<double> out;
    for (std::size_t i = 0; i < ours.size(); ++i)
      out.push_back(ours[i].*field / reference[i].*field);
    return out;
  };
  bench::print_spread("ratio wall ours/curl ", ratios(curl, &Cost::wall), "(target < 1)");
  bench::print_spread("ratio wall ours/aria2", ratios(aria, &Cost::wall), "(target < 1)");
  bench::print_spread("ratio cpu  ours/curl ", ratios(curl, &Cost::cpu), "(target < 1)");
  bench::print_spread("ratio cpu  ours/aria2", ratios(aria, &Cost::cpu));

  // Everything stored: the run only checks each entry inline.
  fresh_app();
  Cost stored = install();
  check_progress();
  std::printf(
      "stored run: wall %.1f ms for %u entries, %.2f us per entry (cpu %.2f us per entry)\n",
      stored.wall * 1e3, count, stored.wall * 1e6 / count, stored.cpu * 1e6 / count);
  app->stop();

  nginx->reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
