// How long an asset_prefetch_start of 10,000 and 100,000 entries holds the
// window's main thread, in the real web view (WebKitGTK under an Xvfb of its
// own), beside the time the page takes to JSON.stringify the same arguments.
// The hold is the main loop's longest busy stretch (from one return of its
// poll to the next call of it), from just before the call until its answer
// is in the page. Prints the medians, the probe's floor around an empty
// call, and the ratio of each round (hold / stringify) as its minimum,
// median and maximum (target: at most 2, and under 50 ms at 100,000).
//
//   bench_prefetch_start_hold [--rounds R]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/main_loop_probe.h"
#include "bench/spread.h"
#include "bench/window_hold.h"
#include "bench/window_page.h"
#include "shell/src/assets/testing/asset_scheme_window.h"
#include "shell/src/assets/testing/scratch_dir.h"
#include "shell/src/commands/dispatch.h"

namespace {

constexpr std::string_view k_page_template = R"HTML(<!doctype html><title>bench</title><script>
const SIZES = [10000, 100000];
const ROUNDS = @ROUNDS@;
(async () => {
  const I = window.sashBridge;
  const r = [];
  try {
    for (const n of SIZES) {
      const entries = [];
      for (let i = 0; i < n; i++) entries.push(['pack/' + i + '.bin', i.toString(16).padStart(10, '0'), 1024]);
      const args = { entries, lanes: 1 };
      const rounds = [];
      for (let k = 0; k < ROUNDS; k++) {
        // The page's clock moves in steps of a millisecond, as long as the
        // whole stringify of 10,000 entries: repeat it until the repetitions
        // span 200 ms, so one step is at most half a percent of the mean.
        let text = '', reps = 0, spent = 0;
        const t0 = performance.now();
        do {
          text = JSON.stringify(args);
          reps++;
          spent = performance.now() - t0;
        } while (spent < 200 || reps < 3);
        const stringify = spent / reps;
        await I.invoke('hold_arm');
        await I.invoke('asset_prefetch_start', args);
        const hold = await I.invoke('hold_read');
        await I.invoke('asset_prefetch_stop');
        for (;;) {
          const p = await I.invoke('asset_prefetch_progress');
          if (!p.running) break;
          await new Promise((ok) => setTimeout(ok, 10));
        }
        // The same probe around a call with no arguments: the floor.
        await I.invoke('hold_arm');
        await I.invoke('asset_prefetch_progress');
        const idle = await I.invoke('hold_read');
        rounds.push({ stringify, reps, hold, idle, chars: text.length });
      }
      r.push({ n, rounds });
    }
  } catch (e) {
    r.push({ error: String(e) });
  }
  await I.invoke('report', r);
})();
</script>)HTML";

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a throw ends the run with its text, as it should
int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  quillmarch::testing::ScratchDir dir("bench_prefetch_start_hold");
  quillmarch::testing::XvfbDisplay display(XVFB_EXE, dir.path() / "home");
  if (!display.ready()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  std::string page =
      bench::replace_marker(std::string(k_page_template), "@ROUNDS@", std::to_string(rounds));

  auto probe = std::make_shared<bench::MainLoopProbe>();
  auto options = bench::hold_probe_options(probe);
  options.limit = std::chrono::seconds(600);
  // The asset host refuses connections: the runs end fast once stopped.
  auto run = quillmarch::testing::run_window(quillmarch::testing::one_page_context(page),
                                             dir.path() / "store", "http://127.0.0.1:9",
                                             std::move(options));
  if (!run.exit || *run.exit != 0 || !run.report || !run.report->is_array()) {
    std::fprintf(stderr, "the page run failed: %s\n",
                 run.exit ? "no report" : run.exit.error().message().c_str());
    return 1;
  }
  for (const auto& size : *run.report) {
    if (size.contains("error")) {
      std::fprintf(stderr, "the page failed: %s\n", size["error"].get<std::string>().c_str());
      return 1;
    }
    std::vector<double> holds, stringify, idle, ratios;
    double reps = 0;
    for (const auto& r : size["rounds"]) {
      holds.push_back(r["hold"].get<double>());
      stringify.push_back(r["stringify"].get<double>());
      idle.push_back(r["idle"].get<double>());
      reps += r["reps"].get<double>();
      ratios.push_back(stringify.back() > 0 ? holds.back() / stringify.back() : 0.0);
    }
    auto n = size["n"].get<long>();
    std::printf(
        "%6ld entries (%.1f MB of JSON): main thread held %.1f ms (%.1f ms around an empty call), "
        "page stringify %.2f ms (mean of %.0f repetitions a round)\n",
        n, size["rounds"][0]["chars"].get<double>() / 1e6, bench::median(holds),
        bench::median(idle), bench::median(stringify), reps / static_cast<double>(holds.size()));
    auto label = std::to_string(n) + " entries: ratio hold / stringify";
    bench::print_spread(label.c_str(), ratios,
                        n == 100000 ? "(target <= 2, and the hold under 50 ms)" : "(target <= 2)");
  }
  return 0;
}
