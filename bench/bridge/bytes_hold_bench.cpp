// How long a 5 MB bytes call holds the window's main thread, in the real web
// view (WebKitGTK under an Xvfb of its own): sent by a frame of another
// origin, which is refused, and by the app's page, whose bytes are read. The
// reference is the page's own Array.from and JSON.stringify of the same
// bytes, the work the bridge's page half does for such a call. The hold is
// the main loop's longest busy stretch, from just before the call until its
// answer is in the page. Prints, over the rounds, the minimum, median and
// maximum of each hold and of its ratio to the reference (targets: the
// frame's hold under 50 ms, the page's ratio at most 2), and the probe's
// floor around an empty call.
//
//   bench_bridge_bytes_hold [--rounds R]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/main_loop_probe.h"
#include "bench/spread.h"
#include "bench/window_hold.h"
#include "sash/http/testing/loopback_server.h"
#include "shell/src/assets/testing/asset_scheme_window.h"
#include "shell/src/assets/testing/scratch_dir.h"
#include "shell/src/commands/dispatch.h"

namespace {

constexpr std::string_view k_frame = R"HTML(<!doctype html><script>
window.addEventListener('message', async (e) => {
  if (e.source !== parent || !e.data || e.data.go !== true) return;
  let answer;
  try { answer = await window.sashBridge.invoke('asset_gc', new Uint8Array(5e6)); }
  catch (err) { answer = String(err); }
  parent.postMessage({ answer: answer }, '*');
});
parent.postMessage({ ready: true }, '*');
</script>)HTML";

constexpr std::string_view k_page_template =
    R"HTML(<!doctype html><title>bench</title><body><script>
const ROUNDS = @ROUNDS@;
(async () => {
  const I = window.sashBridge;
  const r = { rounds: [] };
  try {
    let answered = null;
    const ready = new Promise((ok) => window.addEventListener('message', (e) => {
      if (e.data && e.data.ready) ok();
      if (e.data && 'answer' in e.data && answered) answered(e.data.answer);
    }));
    const f = document.createElement('iframe');
    f.src = '@REMOTE@';
    document.body.appendChild(f);
    await ready;
    const bytes = new Uint8Array(5e6);
    for (let k = 0; k < ROUNDS; k++) {
      const t0 = performance.now();
      const text = JSON.stringify(Array.from(bytes));
      const reference = performance.now() - t0;

      await I.invoke('hold_arm');
      const frameAnswer = await new Promise((ok) => {
        answered = ok;
        f.contentWindow.postMessage({ go: true }, '*');
      });
      const remote = await I.invoke('hold_read');

      await I.invoke('hold_arm');
      let pageAnswer;
      try { pageAnswer = await I.invoke('asset_gc', bytes); } catch (e) { pageAnswer = String(e); }
      const local = await I.invoke('hold_read');

      await I.invoke('hold_arm');
      await I.invoke('asset_prefetch_progress');
      const idle = await I.invoke('hold_read');
      r.rounds.push({ reference, remote, local, idle, chars: text.length, frameAnswer, pageAnswer });
    }
  } catch (e) {
    r.error = String(e);
  }
  await I.invoke('report', r);
})();
</script></body>)HTML";

using bench::Spread;

Spread spread(const std::vector<double>& v) { return bench::spread_of(v); }

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a throw ends the run with its text, as it should
int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--rounds R]\n", argv[0]);
      return 2;
    }
  }
  quillmarch::testing::ScratchDir dir("bench_bridge_bytes_hold");
  quillmarch::testing::XvfbDisplay display(XVFB_EXE, dir.path() / "home");
  if (!display.ready()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  auto server = sash::http::testing::LoopbackServer::start();
  if (!server) {
    std::fprintf(stderr, "the frame's server did not start: %s\n",
                 server.error().message().c_str());
    return 1;
  }
  auto& host = **server;
  host.serve("/frame.html",
             {.headers = {{"Content-Type", "text/html"}}, .body = std::string(k_frame)});
  std::string page(k_page_template);
  page.replace(page.find("@ROUNDS@"), 8, std::to_string(rounds));
  page.replace(page.find("@REMOTE@"), 8, host.url("/frame.html"));

  auto probe = std::make_shared<bench::MainLoopProbe>();
  auto options = bench::hold_probe_options(probe);
  options.limit = std::chrono::seconds(600);
  auto run =
      quillmarch::testing::run_window(quillmarch::testing::one_page_context(page),
                                      dir.path() / "store", host.base_url(), std::move(options));
  if (!run.exit || *run.exit != 0 || !run.report || !run.report->is_object()) {
    std::fprintf(stderr, "the page run failed: %s\n",
                 run.exit ? "no report" : run.exit.error().message().c_str());
    return 1;
  }
  const auto& report = *run.report;
  if (report.contains("error")) {
    std::fprintf(stderr, "the page failed: %s\n", report["error"].get<std::string>().c_str());
    return 1;
  }
  std::vector<double> reference, remote, local, idle, remote_ratio, local_ratio;
  for (const auto& r : report["rounds"]) {
    double ref = r["reference"].get<double>();
    reference.push_back(ref);
    remote.push_back(r["remote"].get<double>());
    local.push_back(r["local"].get<double>());
    idle.push_back(r["idle"].get<double>());
    remote_ratio.push_back(ref > 0 ? remote.back() / ref : 0);
    local_ratio.push_back(ref > 0 ? local.back() / ref : 0);
  }
  if (reference.empty()) {
    std::fprintf(stderr, "no rounds\n");
    return 1;
  }
  const auto& first = report["rounds"][0];
  std::printf("5 MB of bytes (%.1f MB as JSON), %zu rounds; the answers: frame %s, page %s\n",
              first["chars"].get<double>() / 1e6, reference.size(),
              first["frameAnswer"].dump().c_str(), first["pageAnswer"].dump().c_str());
  auto line = [](const char* what, const Spread& ms, const Spread* ratio, const char* note) {
    std::printf("%-36s min %7.1f  median %7.1f  max %7.1f ms", what, ms.min, ms.median, ms.max);
    if (ratio)
      std::printf("; ratio min %.2f median %.2f max %.2f", ratio->min, ratio->median, ratio->max);
    std::printf("%s\n", note);
  };
  auto remote_spread = spread(remote_ratio), local_spread = spread(local_ratio);
  line("page's Array.from + JSON.stringify", spread(reference), nullptr, " (the reference)");
  line("held by the frame's call (refused)", spread(remote), &remote_spread,
       " (target: under 50 ms)");
  line("held by the page's own call", spread(local), &local_spread, " (target: ratio at most 2)");
  line("held around an empty call", spread(idle), nullptr, " (the probe's floor)");
  return 0;
}
