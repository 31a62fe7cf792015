// Lookup alone, and lookup plus decompression of every file, in the embedded
// client table; beside libbrotlidec's one-shot decoder on the same streams.
// Prints the throughput ratio of each pair of repetitions as its minimum,
// median and maximum (target >= 0.95), the lookup time (target < 100 ns) and
// the compressed total against `brotli -q 11 -w 22` of the same files
// (target: no larger). Then how long the main thread is held per MiB of the
// app's own files served, twice: on the in-process test backend, which shows
// the framework's own part (target < 1 ms per MiB) beside the decode a
// synchronous answer would hold it for; and in the real web view (WebKitGTK
// under an Xvfb of its own), where the main thread also carries WebKit's
// delivery of each answer, beside the same page fetching the same bytes from
// a scheme that answers from memory.
//
//   bench_embedded [--window-rounds R] [google benchmark flags]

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

#include "bench/main_loop_probe.h"
#include "bench/spread.h"
#include "bench/window_page.h"
#include "sash/testing/test_backend.h"
#include "shell/config/embedded_client_files.h"
#include "shell/src/assets/testing/asset_scheme_window.h"
#include "shell/src/assets/testing/scratch_dir.h"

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

// Keeps every repetition of each benchmark (CPU time per iteration), in the
// order they ran.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      m_cpu[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
    }
  }
  const std::vector<double>& cpu(const std::string& name) const {
    static const std::vector<double> none;
    auto it = m_cpu.find(name);
    return it == m_cpu.end() ? none : it->second;
  }

 private:
  std::map<std::string, std::vector<double>> m_cpu;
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
    std::printf("main-thread hold (test backend): the application did not start: %s\n",
                error->c_str());
    return;
  }
  constexpr int k_rounds = 5;
  std::vector<double> served_per_mib, caller_per_mib;
  for (int round = 0; round < k_rounds; ++round) {
    auto served = serve_round_through_app(*app);
    auto caller = decode_round_on_caller();
    if (served.main_ms < 0 || caller.main_ms < 0) {
      std::printf("main-thread hold (test backend): a request failed or was not answered\n");
      return;
    }
    served_per_mib.push_back(served.main_ms / served.mib);
    caller_per_mib.push_back(caller.main_ms / caller.mib);
  }
  app->stop();
  // Against a target of 1 ms per MiB the figure is its own ratio.
  bench::print_spread(
      "main-thread hold per MiB served, in-process test backend (app-origin requests), ms and "
      "ratio to the target",
      served_per_mib, "(target < 1 ms per MiB)", 3);
  bench::print_spread("decode on the calling thread (a synchronous answer's hold), ms per MiB",
                      caller_per_mib, "", 3);
}

#ifdef XVFB_EXE

// The page of the real-window rounds, and beside it every file of the table.
class BenchPageProvider final : public sash::AssetProvider {
 public:
  explicit BenchPageProvider(std::string html) : m_html(std::move(html)) {}
  std::optional<sash::Bytes> get(std::string_view key) const override {
    if (key == "/index.html") return sash::Bytes(m_html.begin(), m_html.end());
    return table().get(key);
  }
  void for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn)
      const override {
    fn("/index.html", {reinterpret_cast<const std::uint8_t*>(m_html.data()), m_html.size()});
    table().for_each([&](std::string_view key, std::span<const std::uint8_t> stored) {
      if (key != "/index.html") fn(key, stored);
    });
  }
  std::vector<sash::CspHash> page_hashes(std::string_view) const override { return {}; }

 private:
  std::string m_html;
};

// Each round fetches every file once from each origin, in turning order, with
// the probe armed around the whole pass.
constexpr std::string_view k_window_page = R"HTML(<!doctype html><title>bench</title><script>
const PATHS = @PATHS@;
const SIZES = @SIZES@;
const ROUNDS = @ROUNDS@;
const INFLIGHT = 8;
const I = window.sashBridge;
async function pass(origin) {
  let next = 0, bytes = 0, wrong = 0;
  const worker = async () => {
    while (next < PATHS.length) {
      const i = next++;
      let res;
      try {
        res = await fetch(origin + PATHS[i]);
      } catch (e) {
        throw new Error(origin + PATHS[i] + ': ' + e);
      }
      const body = await res.arrayBuffer();
      if (res.status !== 200 || body.byteLength !== SIZES[i]) wrong++;
      bytes += body.byteLength;
    }
  };
  await I.invoke('hold_arm');
  await Promise.all(Array.from({ length: INFLIGHT }, worker));
  const hold = await I.invoke('hold_read');
  return { bytes, wrong, busy: hold.busy, cpu: hold.cpu };
}
@ROUNDS_JS@
(async () => {
  const r = await alternateRounds(
      ROUNDS, [['app', 'sash://localhost'], ['memory', 'memfiles://localhost']], pass);
  await I.invoke('report', r);
})();
</script>)HTML";

void print_window_hold(int rounds) {
  quillmarch::testing::ScratchDir dir("bench_embedded_window");
  quillmarch::testing::XvfbDisplay display(XVFB_EXE, dir.path() / "home");
  if (!display.ready()) {
    std::printf("main-thread hold (real window): Xvfb did not start\n");
    return;
  }
  auto memory = std::make_shared<std::map<std::string, sash::Bytes, std::less<>>>();
  nlohmann::json paths = nlohmann::json::array(), sizes = nlohmann::json::array();
  for (const auto* e : entries()) {
    if (e->key == "/index.html") continue;
    auto bytes = table().get(e->key);
    if (!bytes) {
      std::printf("main-thread hold (real window): %s does not decode\n",
                  std::string(e->key).c_str());
      return;
    }
    paths.push_back(std::string(e->key));
    sizes.push_back(bytes->size());
    (*memory)[std::string(e->key)] = std::move(*bytes);
  }
  std::string page = bench::with_rounds_script(std::string(k_window_page));
  page = bench::replace_marker(page, "@PATHS@", paths.dump());
  page = bench::replace_marker(page, "@SIZES@", sizes.dump());
  page = bench::replace_marker(page, "@ROUNDS@", std::to_string(rounds));

  sash::AppContext ctx = quillmarch::testing::one_page_context("");
  ctx.config.identifier = "com.tarnwick.game.benchembedded";
  ctx.assets = std::make_unique<BenchPageProvider>(std::move(page));

  // The reference answers from a runtime thread, as the app origin does once
  // its decode is done, so both take the same road back to the web view.
  auto from_memory = [memory](const sash::RunningApp& app, sash::SchemeRequest request,
                              const sash::SchemeResponder& responder) {
    asio::post(app.runtime().executor(), [memory, uri = std::move(request.uri), responder] {
      auto it = memory->find(sash::app_request_path(uri));
      if (it == memory->end()) {
        responder.respond(sash::SchemeResponse{404, {}, {}});
        return;
      }
      // Another origin than the page's: the fetch needs the CORS header.
      std::vector<sash::Header> headers = {
          {"Content-Type", std::string(sash::mime_type_for_path(it->first))},
          {"Access-Control-Allow-Origin", "*"}};
      responder.respond(sash::SchemeResponse{200, std::move(headers), it->second});
    });
  };
  auto probe = std::make_shared<bench::MainLoopProbe>();
  quillmarch::testing::WindowOptions options;
  options.on_setup = [probe](const sash::RunningApp&) { probe->install(); };
  options.commands = [probe](const sash::RunningApp&, sash::CommandCall& call) {
    if (call.name == "hold_arm") {
      probe->arm();
      call.responder.resolve("null");
      return true;
    }
    if (call.name == "hold_read") {
      auto reading = probe->read();
      call.responder.resolve_json(
          nlohmann::json{{"busy", reading.busy_ms}, {"cpu", reading.cpu_ms}});
      return true;
    }
    return false;
  };
  options.more = [from_memory](sash::Builder b) {
    return std::move(b).serve_scheme("memfiles", from_memory);
  };
  options.limit = std::chrono::seconds(300);
  auto run = quillmarch::testing::run_window(std::move(ctx), dir.path() / "store",
                                             "http://127.0.0.1:9", std::move(options));
  if (!run.exit || *run.exit != 0 || !run.report || !run.report->is_object()) {
    std::printf("main-thread hold (real window): the page run failed: %s\n",
                run.exit ? "no report" : run.exit.error().message().c_str());
    return;
  }
  const auto& r = *run.report;
  if (r.contains("error")) {
    std::printf("main-thread hold (real window): the page failed: %s\n",
                r["error"].get<std::string>().c_str());
    return;
  }
  std::vector<double> app_busy, app_cpu, memory_busy, ratios;
  for (std::size_t i = 0; i < r["app"].size() && i < r["memory"].size(); ++i) {
    const auto& a = r["app"][i];
    const auto& m = r["memory"][i];
    if (a["wrong"].get<int>() != 0 || m["wrong"].get<int>() != 0) {
      std::printf("main-thread hold (real window): %d app and %d memory answers wrong\n",
                  a["wrong"].get<int>(), m["wrong"].get<int>());
      return;
    }
    double mib = a["bytes"].get<double>() / k_mib;
    app_busy.push_back(a["busy"].get<double>() / mib);
    app_cpu.push_back(a["cpu"].get<double>() / mib);
    memory_busy.push_back(m["busy"].get<double>() / mib);
    ratios.push_back(a["busy"].get<double>() / m["busy"].get<double>());
  }
  bench::print_spread(
      "main-thread hold per MiB served, real window (WebKitGTK, app origin), ms of busy main loop",
      app_busy, "", 3);
  bench::print_spread("  the same, main thread's CPU time, ms per MiB", app_cpu, "", 3);
  bench::print_spread("  the same bytes from a scheme answering from memory, ms per MiB",
                      memory_busy, "", 3);
  bench::print_spread("  ratio app origin / memory (near 1: WebKit's delivery is the hold)", ratios,
                      "", 3);
}

#endif

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a throw ends the run with its text, as it should
int main(int argc, char** argv) {
  // Interleave the repetitions so a burst of load elsewhere hits both decoders alike.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args{argv[0], interleave.data()};
  int window_rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--window-rounds" && i + 1 < argc)
      window_rounds = std::max(1, std::atoi(argv[++i]));
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  std::printf("table: %zu files, %lld bytes decoded\n", table().files().size(),
              static_cast<long long>(total_decoded()));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Repetitions paired in the order they ran.
  const auto& ours = reporter.cpu("BM_LookupAndDecodeAll");
  const auto& reference = reporter.cpu("BM_OneShotDecodeAll");
  std::vector<double> throughput;
  for (std::size_t i = 0; i < ours.size() && i < reference.size(); ++i)
    throughput.push_back(reference[i] / ours[i]);
  if (!throughput.empty()) {
    bench::print_spread("throughput ratio (lookup + decode vs one-shot decode, CPU time)",
                        throughput, "(target >= 0.95)", 3);
  }
  const auto& lookup = reporter.cpu("BM_Lookup");
  if (!lookup.empty()) {
    bench::print_spread("lookup time, ns CPU (a time, not a ratio)", lookup, "(target < 100 ns)",
                        1);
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
#ifdef XVFB_EXE
  print_window_hold(window_rounds);
#else
  std::printf("main-thread hold (real window): not built, no Xvfb was found\n");
#endif
  benchmark::Shutdown();
  return 0;
}
