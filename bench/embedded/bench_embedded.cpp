// Lookup alone, and lookup plus decompression of every file, in the embedded
// client table; beside libbrotlidec's one-shot decoder on the same streams.
// Prints the throughput ratio (target >= 0.95), the lookup time (target
// < 100 ns) and the compressed total against `brotli -q 11 -w 22` of the
// same files (target: no larger). Then serves every file through the
// framework's app-origin requests and prints how long the main thread is
// held per MiB served (target < 1 ms per MiB), beside the decode on the
// calling thread that a synchronous answer would hold it for.

#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sash/testing/test_backend.h"
#include "shell/config/embedded_client_files.h"

namespace {

const quillmarch::EmbeddedClientFiles& table() {
  static const auto files = quillmarch::embedded_client_files();
  return files;
}

// The entries in key order, unrelated to the slot order, so both decoders
// visit the streams in the same order and lookups jump around the slots.
const std::vector<const quillmarch::EmbeddedClientFiles::FileMap::Slot*>& entries() {
  static const auto e = [] {
    std::vector<const quillmarch::EmbeddedClientFiles::FileMap::Slot*> out;
    for (const auto& slot : table().files().slots()) out.push_back(&slot);
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->key < b->key; });
    return out;
  }();
  return e;
}

std::int64_t total_decoded() {
  std::int64_t sum = 0;
  for (const auto& slot : table().files().slots())
    sum += static_cast<std::int64_t>(slot.value.size);
  return sum;
}

void BM_Lookup(benchmark::State& state) {
  std::vector<std::string> keys;
  for (const auto* e : entries()) keys.emplace_back(e->key);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto* slot = table().files().find(keys[i]);
    benchmark::DoNotOptimize(slot);
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_Lookup)->Repetitions(5);

void BM_LookupAndDecodeAll(benchmark::State& state) {
  std::vector<std::string> keys;
  for (const auto* e : entries()) keys.emplace_back(e->key);
  for (auto _ : state) {
    for (const auto& key : keys) {
      auto bytes = table().get(key);
      if (!bytes) state.SkipWithError("lookup failed");
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_decoded());
}
BENCHMARK(BM_LookupAndDecodeAll)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(10);

// The reference: the one-shot decoder straight on the streams (no lookup),
// each into a fresh uninitialised buffer of the decoded length, as a direct
// caller that hands out the bytes would do.
void BM_OneShotDecodeAll(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto* e : entries()) {
      const auto& file = e->value;
      auto buffer =
          std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(file.size, 1));
      std::size_t size = file.size;
      auto result =
          BrotliDecoderDecompress(file.stream.size(), file.stream.data(), &size, buffer.get());
      if (result != BROTLI_DECODER_RESULT_SUCCESS) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(buffer.get());
    }
  }
  state.SetBytesProcessed(state.iterations() * total_decoded());
}
BENCHMARK(BM_OneShotDecodeAll)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(10);

// Keeps the fastest repetition of each benchmark (CPU time per iteration):
// on a shared machine the minimum is the least disturbed measurement.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto name = run.run_name.function_name;
      double cpu = run.GetAdjustedCPUTime();
      double real = run.GetAdjustedRealTime();
      auto [it, fresh] = m_best.try_emplace(name, Best{cpu, real});
      if (!fresh) {
        it->second.cpu = std::min(it->second.cpu, cpu);
        it->second.real = std::min(it->second.real, real);
      }
    }
  }
  struct Best {
    double cpu;
    double real;
  };
  const Best* find(const std::string& name) const {
    auto it = m_best.find(name);
    return it == m_best.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Best> m_best;
};

// The total of `brotli -q 11 -w 22` over every file of the tree, four at a time.
long long cli_compressed_total() {
  std::string command =
      "find '" QUILLMARCH_BENCH_TREE_DIR
      "' -type f -print0 | xargs -0 -P4 -n1 sh -c 'brotli -q 11 -w 22 -c \"$1\" | wc -c' _";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  long long total = 0, value = 0, count = 0;
  while (std::fscanf(pipe, "%lld", &value) == 1) {
    total += value;
    ++count;
  }
  int status = pclose(pipe);
  if (status != 0 || count != static_cast<long long>(table().files().size())) return -1;
  return total;
}

using Clock = std::chrono::steady_clock;
constexpr double k_mib = 1024.0 * 1024.0;

struct Hold {
  double main_ms = 0;  // the main thread's time in the request and in the answer
  double mib = 0;      // bytes served
};

// One round: every file requested as the web view does, on the main thread
// of an in-process application, each answer finished on the main thread as
// the WebKitGTK backend does (it takes the body over without copying). Only
// the time spent on the main thread counts.
Hold serve_round_through_app(sash::testing::TestApp& app) {
  struct Tally {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t answers = 0;        // guarded by mutex
    std::size_t failures = 0;       // guarded by mutex
    std::size_t bytes = 0;          // guarded by mutex
    Clock::duration answer_time{};  // guarded by mutex
  };
  auto tally = std::make_shared<Tally>();
  auto& backend = app.backend();
  Clock::duration request_time{};
  app.run_on_main([&] {
    for (const auto* e : entries()) {
      sash::SchemeResponder responder([tally, &backend](sash::SchemeResponse response) {
        backend.post([tally, response = std::move(response)]() mutable {
          auto start = Clock::now();
          auto body = std::make_unique<sash::Bytes>(std::move(response.body));
          bool ok = response.status == 200;
          auto took = Clock::now() - start;
          std::lock_guard lock(tally->mutex);
          tally->answer_time += took;
          tally->bytes += body->size();
          if (!ok) ++tally->failures;
          ++tally->answers;
          tally->cv.notify_all();
        });
      });
      sash::SchemeRequest request{"GET", "sash://localhost" + std::string(e->key), {}, {}};
      auto start = Clock::now();
      backend.host()->serve_app_request(std::move(request), std::move(responder));
      request_time += Clock::now() - start;
    }
  });
  std::unique_lock lock(tally->mutex);
  if (!tally->cv.wait_for(lock, std::chrono::minutes(2),
                          [&] { return tally->answers == entries().size(); }) ||
      tally->failures != 0) {
    return Hold{-1, 0};
  }
  return Hold{std::chrono::duration<double, std::milli>(request_time + tally->answer_time).count(),
              static_cast<double>(tally->bytes) / k_mib};
}

// The reference: each file resolved and decoded on the calling thread, which
// is what a synchronous answer holds the main thread for.
Hold decode_round_on_caller() {
  Hold hold;
  auto start = Clock::now();
  std::size_t bytes = 0;
  for (const auto* e : entries()) {
    auto served = sash::resolve_app_asset(table(), e->key);
    if (!served) return Hold{-1, 0};
    bytes += served->bytes.size();
  }
  hold.main_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  hold.mib = static_cast<double>(bytes) / k_mib;
  return hold;
}

void print_main_thread_hold() {
  sash::AppContext ctx;
  ctx.config.identifier = "com.tarnwick.game.benchembedded";
  ctx.config.windows = {sash::WindowConfig{}};
  ctx.assets = std::make_unique<quillmarch::EmbeddedClientFiles>(table());
  // The program's own thread counts.
  auto app = sash::testing::TestApp::start(sash::Builder(), std::move(ctx));
  if (auto error = app->startup_error()) {
    std::printf("main-thread hold: the application did not start: %s\n", error->c_str());
    return;
  }
  constexpr int k_rounds = 5;
  double best_served = -1, best_caller = -1;
  for (int round = 0; round < k_rounds; ++round) {
    auto served = serve_round_through_app(*app);
    auto caller = decode_round_on_caller();
    if (served.main_ms < 0 || caller.main_ms < 0) {
      std::printf("main-thread hold: a request failed or was not answered\n");
      return;
    }
    double served_per_mib = served.main_ms / served.mib;
    double caller_per_mib = caller.main_ms / caller.mib;
    if (best_served < 0 || served_per_mib < best_served) best_served = served_per_mib;
    if (best_caller < 0 || caller_per_mib < best_caller) best_caller = caller_per_mib;
  }
  app->stop();
  std::printf(
      "main-thread hold per MiB served (app-origin requests, fastest of %d rounds): %.3f ms, "
      "ratio to the target %.3f (target < 1 ms per MiB)\n",
      k_rounds, best_served, best_served / 1.0);
  std::printf("decode on the calling thread (a synchronous answer's hold): %.3f ms per MiB\n",
              best_caller);
}

}  // namespace

int main(int argc, char** argv) {
  // Interleave the repetitions so a burst of load elsewhere hits both decoders alike.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args{argv[0], interleave.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  std::printf("table: %zu files, %lld bytes decoded\n", table().files().size(),
              static_cast<long long>(total_decoded()));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const auto* ours = reporter.find("BM_LookupAndDecodeAll");
  const auto* reference = reporter.find("BM_OneShotDecodeAll");
  const auto* lookup = reporter.find("BM_Lookup");
  if (ours && reference) {
    std::printf(
        "throughput ratio (lookup + decode vs one-shot decode, fastest CPU time): %.3f (target >= "
        "0.95)\n",
        reference->cpu / ours->cpu);
  }
  if (lookup) {
    std::printf("lookup time: %.1f ns CPU, %.1f ns real (target < 100 ns)\n", lookup->cpu,
                lookup->real);
  }
  std::size_t stored = 0;
  for (const auto& slot : table().files().slots()) stored += slot.value.stream.size();
  long long cli = cli_compressed_total();
  if (cli < 0) {
    std::printf("compressed total: %zu bytes; brotli -q 11 -w 22 could not be run\n", stored);
  } else {
    std::printf(
        "compressed total: %zu bytes, brotli -q 11 -w 22: %lld bytes, ratio %.4f (target <= 1)\n",
        stored, cli, static_cast<double>(stored) / static_cast<double>(cli));
  }
  print_main_thread_hold();
  benchmark::Shutdown();
  return 0;
}
