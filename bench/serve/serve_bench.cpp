// Serving stored assets through the "gameassets" handler, against reading
// the same files into memory on a blocking pool of the same size with the
// same number of requests in flight. Prints files/s and MB/s of both, the
// ratio of each round as its minimum, median and maximum (target: at least
// 0.8) and the handler's median and 99th-percentile
// latency. Both sides run on the runtime the program ships with (its default
// worker and blocking threads) unless --workers or --blocking say otherwise.
//
//   bench_serve [--files N] [--inflight K] [--workers W] [--blocking B] [--rounds R]

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "bench/serve/blob_tree.h"
#include "bench/spread.h"
#include "sash/core/runtime.h"
#include "shell/src/assets/asset_scheme.h"
#include "shell/src/assets/blob_store.h"
#include "shell/src/assets/testing/asset_scheme_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int files = 4000;
  int inflight = 64;
  unsigned workers = 0;  // 0: the runtime's default, as the program runs
  unsigned blocking = 0;
  int rounds = 3;
};

struct Asset {
  std::string key;
  std::string uri;
  std::filesystem::path file;
  std::size_t size = 0;
};

struct Outcome {
  double seconds = 0;
  std::size_t bytes = 0;
  std::vector<double> latencies_ms;
  int failures = 0;
};

// Writes the store's blobs; each one with the request that asks for it, or
// none when a blob could not be written (the reason is on standard error).
std::optional<std::vector<Asset>> make_store(const std::filesystem::path& root, int count) {
  std::vector<Asset> assets;
  bool written = quillmarch::bench::write_blob_tree(
      root, count, 42, [&](const quillmarch::bench::TreeBlob& blob, const sash::Bytes& body) {
        Asset a;
        a.key = blob.key;
        a.size = body.size();
        a.uri = fmt::format("gameassets://localhost/assets/b{}/f{}.{}?v={}", blob.index % 37,
                            blob.index, blob.ext, a.key);
        a.file = quillmarch::blob_path(root, a.key);
        assets.push_back(std::move(a));
      });
  if (!written) return std::nullopt;
  return assets;
}

// The plain read the baseline measures: open, size, read, close.
sash::Bytes baseline_read(const std::filesystem::path& p) {
  sash::Bytes out;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  ::fstat(fd, &st);
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// One baseline request: the file read on the blocking pool, awaited.
sash::Task<void> read_task(sash::BlockingPool* pool, std::filesystem::path file,
                           std::function<void(std::size_t)> done) {
  // Made apart from the co_await: g++ 12 mishandles temporaries that share
  // a full-expression with a co_await across the suspension.
  auto read = pool->run([p = std::move(file)] { return baseline_read(p); });
  auto bytes = co_await std::move(read);
  done(bytes ? bytes->size() : 0);
}

// Keeps `inflight` requests going until every asset has been answered once.
class ClosedLoop {
 public:
  ClosedLoop(const std::vector<Asset>& assets, int inflight)
      : m_assets(assets), m_inflight(inflight), m_latencies(assets.size()) {}

  template <class Start>
  Outcome run(Start start_one) {
    m_next = 0;
    m_done = 0;
    m_bytes = 0;
    m_failures = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < m_inflight; ++i) launch(start_one);
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return m_done == m_assets.size(); });
    Outcome o;
    o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    o.bytes = m_bytes;
    o.latencies_ms = m_latencies;
    o.failures = m_failures;
    return o;
  }

  // Called by start_one's completion, from any thread.
  template <class Start>
  void finished(std::size_t index, Clock::time_point started, std::size_t bytes, bool ok,
                Start& start_one) {
    m_latencies[index] = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    m_bytes += bytes;
    if (!ok) ++m_failures;
    launch(start_one);
    std::lock_guard lock(m_mutex);
    if (++m_done == m_assets.size()) m_cv.notify_all();
  }

 private:
  template <class Start>
  void launch(Start& start_one) {
    auto index = m_next.fetch_add(1);
    if (index >= m_assets.size()) return;
    start_one(index, Clock::now());
  }

  const std::vector<Asset>& m_assets;
  int m_inflight;
  std::vector<double> m_latencies;
  std::atomic<std::size_t> m_next{0};
  std::atomic<std::size_t> m_bytes{0};
  std::atomic<int> m_failures{0};
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::size_t m_done = 0;  // guarded by m_mutex
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

void print(const char* name, const Outcome& o, std::size_t files) {
  std::printf("%-10s %9.0f files/s %9.1f MB/s  p50 %7.3f ms  p99 %7.3f ms%s\n", name,
              static_cast<double>(files) / o.seconds,
              static_cast<double>(o.bytes) / 1e6 / o.seconds, percentile(o.latencies_ms, 0.50),
              percentile(o.latencies_ms, 0.99),
              o.failures ? fmt::format("  ({} FAILED)", o.failures).c_str() : "");
}

int parse_int(const char* s) { return std::atoi(s); }

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files")
      opt.files = parse_int(argv[i + 1]);
    else if (a == "--inflight")
      opt.inflight = parse_int(argv[i + 1]);
    else if (a == "--workers")
      opt.workers = static_cast<unsigned>(parse_int(argv[i + 1]));
    else if (a == "--blocking")
      opt.blocking = static_cast<unsigned>(parse_int(argv[i + 1]));
    else if (a == "--rounds")
      opt.rounds = parse_int(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }

  quillmarch::testing::ScratchDir dir("bench_serve");
  auto root = dir.path() / "assetstore";
  auto stored = make_store(root, opt.files);
  if (!stored) return 1;
  auto& assets = *stored;
  std::size_t total = 0;
  for (const auto& a : assets) total += a.size;
  auto threads = [](unsigned n) { return n ? std::to_string(n) : std::string("default"); };
  std::printf("%d stored blobs, %.1f MB, %d in flight, %s workers, %s blocking threads%s\n",
              opt.files, static_cast<double>(total) / 1e6, opt.inflight,
              threads(opt.workers).c_str(), threads(opt.blocking).c_str(),
              opt.workers || opt.blocking ? "" : " (the program's runtime)");
  // Both sides read from the page cache: warm it once.
  for (const auto& a : assets) (void)baseline_read(a.file);

  sash::Runtime::Options rt{opt.workers, opt.blocking};
  // The store is never asked for the network: every asset is stored.
  auto app = quillmarch::testing::start_scheme_app(root, "http://127.0.0.1:9", rt);
  if (app->startup_error()) {
    std::fprintf(stderr, "start-up failed: %s\n", app->startup_error()->c_str());
    return 1;
  }
  auto handle = app->handle();
  sash::Runtime baseline_runtime(rt);

  ClosedLoop loop(assets, opt.inflight);
  std::function<void(std::size_t, Clock::time_point)> serve_one;
  serve_one = [&](std::size_t index, Clock::time_point started) {
    quillmarch::handle_asset_request(
        handle, sash::SchemeRequest{"GET", assets[index].uri, {}, {}},
        sash::SchemeResponder([&, index, started](const sash::SchemeResponse& r) {
          bool ok = r.status == 200 && r.body.size() == assets[index].size;
          loop.finished(index, started, r.body.size(), ok, serve_one);
        }));
  };
  std::function<void(std::size_t, Clock::time_point)> read_one;
  read_one = [&](std::size_t index, Clock::time_point started) {
    baseline_runtime.spawn(read_task(
        &baseline_runtime.blocking_pool(), assets[index].file, [&, index, started](std::size_t n) {
          loop.finished(index, started, n, n == assets[index].size, read_one);
        }));
  };

  Outcome best_serve, best_read;
  std::vector<double> ratios;
  for (int r = 0; r < opt.rounds; ++r) {
    auto read = loop.run(read_one);
    auto served = loop.run(serve_one);
    ratios.push_back(read.seconds / served.seconds);
    if (r == 0 || read.seconds < best_read.seconds) best_read = read;
    if (r == 0 || served.seconds < best_serve.seconds) best_serve = served;
  }
  std::printf("best of %d rounds, every asset requested once per round:\n", opt.rounds);
  print("baseline", best_read, assets.size());
  print("gameassets", best_serve, assets.size());
  bench::print_spread(
      "ratio (gameassets / baseline throughput)", ratios,
      bench::median(ratios) >= 0.8 ? "(target >= 0.8) OK" : "(target >= 0.8) BELOW TARGET", 3);
  bool failed = best_serve.failures || best_read.failures;
  app.reset();
  return failed ? 1 : 0;
}
