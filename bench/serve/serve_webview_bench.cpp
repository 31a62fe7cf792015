// The real web view (WebKitGTK under an Xvfb of its own) fetching stored
// assets through "gameassets", against the same page fetching the same
// bytes from a scheme that answers from memory at once. Prints both
// throughputs and the ratio of each round (the two sides' passes of one
// round) as its minimum, median and maximum (target: at least 0.9). Every
// body of every
// pass is checked whole against the stored bytes.
//
//   bench_serve_webview [--files N] [--inflight K] [--rounds R]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include "bench/serve/blob_tree.h"
#include "bench/spread.h"
#include "bench/window_page.h"
#include "shell/src/assets/asset_request.h"
#include "shell/src/assets/blob_store.h"
#include "shell/src/assets/testing/asset_scheme_window.h"
#include "shell/src/assets/testing/scratch_dir.h"

namespace {

// The page runs the rounds itself and reports the times in milliseconds.
constexpr std::string_view k_page_template = R"HTML(<!doctype html><title>bench</title><script>
const PATHS = @PATHS@;
const SIZES = @SIZES@;
const SUMS = @SUMS@;
const INFLIGHT = @INFLIGHT@;
const ROUNDS = @ROUNDS@;
// FNV-1a over the whole body, as the native side computes it.
function fnv1a(bytes) {
  let h = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193);
  return h >>> 0;
}
async function pass(origin) {
  let next = 0, bytes = 0, failed = 0;
  const bodies = new Array(PATHS.length);
  const worker = async () => {
    while (next < PATHS.length) {
      const i = next++;
      const res = await fetch(origin + PATHS[i]);
      if (res.status !== 200) failed++;
      // Awaited before the sum is read, so no worker's update is lost.
      const body = await res.arrayBuffer();
      bytes += body.byteLength;
      bodies[i] = body;
    }
  };
  const t0 = performance.now();
  await Promise.all(Array.from({ length: INFLIGHT }, worker));
  const ms = performance.now() - t0;
  // Whole bodies are checked after the clock stops, so the check costs
  // neither side.
  let wrong = 0;
  for (let i = 0; i < PATHS.length; i++) {
    const b = new Uint8Array(bodies[i]);
    if (b.length !== SIZES[i] || fnv1a(b) !== SUMS[i]) wrong++;
  }
  return { ms, bytes, failed, wrong };
}
@ROUNDS_JS@
(async () => {
  const r = await alternateRounds(
      ROUNDS, [['memory', 'memassets://localhost/'], ['gameassets', 'gameassets://localhost/']],
      pass);
  await window.sashBridge.invoke('report', r);
})();
</script>)HTML";

// Computes 32-bit FNV-1a over every byte, as the page's fnv1a does. Unsigned arithmetic wraps
// modulo 2^32, so it gives the same value as Math.imul followed by >>> 0. An empty body returns
// the starting value unchanged.
std::uint32_t fnv1a(const sash::Bytes& bytes) {
  std::uint32_t h = 0x811c9dc5u;
  for (auto b : bytes) h = (h ^ b) * 0x01000193u;
  return h;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a throw ends the run with its text, as it should
int main(int argc, char** argv) {
  int files = 800;
  int inflight = 16;
  int rounds = 4;
  // Options are read in pairs. If the last argument has no value after it, the loop stops before
  // it and that argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    // atoi gives 0 for text that is not a number, and nothing checks the range.
    int v = std::atoi(argv[i + 1]);
    if (a == "--files")
      files = v;
    else if (a == "--inflight")
      inflight = v;
    else if (a == "--rounds")
      rounds = v;
    else {
      // Exit code 2 marks a usage error. Failures during setup or the run return 1.
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }

  quillmarch::testing::ScratchDir dir("bench_serve_webview");
  quillmarch::testing::XvfbDisplay display(XVFB_EXE, dir.path() / "home");
  // Nothing after this point can open the web view, so the run stops here.
  if (!display.ready()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  auto root = dir.path() / "assetstore";
  // The map is shared: the memassets handler holds one reference and each task it posts holds
  // another. The map therefore stays alive as long as any request is still pending.
  auto memory = std::make_shared<std::map<std::string, sash::Bytes>>();
  // PATHS, SIZES and SUMS are parallel arrays filled in the order the callback runs. The page
  // checks the body fetched for PATHS[i] against SIZES[i] and SUMS[i].
  nlohmann::json paths = nlohmann::json::array();
  nlohmann::json sizes = nlohmann::json::array();
  nlohmann::json sums = nlohmann::json::array();
  std::size_t total = 0;
  bool written = quillmarch::bench::write_blob_tree(
      root, files, 7, [&](const quillmarch::bench::TreeBlob& blob, sash::Bytes& body) {
        // The size and the checksum are taken before the body is moved into the map. After the
        // move the body is no longer used.
        total += body.size();
        sizes.push_back(body.size());
        sums.push_back(fnv1a(body));
        (*memory)[blob.key] = std::move(body);
        // For example, index 3, extension png and key K give "assets/f3.png?v=K". The page puts
        // the origin in front of it. The memory side looks the blob up by the v parameter alone.
        paths.push_back(fmt::format("assets/f{}.{}?v={}", blob.index, blob.ext, blob.key));
      });
  if (!written) return 1;
  // Sizes are divided by 1e6, so they are decimal megabytes.
  std::printf("%d stored blobs, %.1f MB, %d fetches in flight, %d rounds\n", files,
              static_cast<double>(total) / 1e6, inflight, rounds);

  std::string page = bench::with_rounds_script(std::string(k_page_template));
  // nlohmann's dump writes JSON arrays, which the page reads as JavaScript array literals.
  page = bench::replace_marker(page, "@PATHS@", paths.dump());
  page = bench::replace_marker(page, "@SIZES@", sizes.dump());
  page = bench::replace_marker(page, "@SUMS@", sums.dump());
  page = bench::replace_marker(page, "@INFLIGHT@", std::to_string(inflight));
  page = bench::replace_marker(page, "@ROUNDS@", std::to_string(rounds));

  // The reference: the same bytes and headers from memory, answered from a
  // runtime thread as gameassets answers, so both take the same road back
  // to the web view and only the store's work differs.
  auto from_memory = [memory](const sash::RunningApp& app, sash::SchemeRequest request,
                              sash::SchemeResponder responder) {
    // The handler only posts the work and returns. The answer then comes from a runtime-thread
    // task, which owns the moved uri and responder.
    asio::post(app.runtime().executor(), [memory, uri = std::move(request.uri),
                                          responder = std::move(responder)] {
      auto [path, query] = quillmarch::parse_asset_uri(uri);
      auto key = quillmarch::key_parameter(query);
      // A query without a key parameter is treated like an unknown key and gets a 404.
      auto it = key ? memory->find(std::string(*key)) : memory->end();
      if (it == memory->end()) {
        responder.respond(sash::SchemeResponse{404, {}, {}});
        return;
      }
      // The response is built by the same asset_response call with AssetSource::store, so its
      // headers match the ones gameassets sends.
      responder.respond(quillmarch::asset_response(200, quillmarch::mime_for_extension(path),
                                                   it->second, quillmarch::AssetSource::store));
    });
  };
  // Arguments: the page, the store root, an http origin, a hook that adds the memassets scheme to
  // the builder, and a limit of 600 seconds for the whole page run.
  auto run = quillmarch::testing::run_page(
      page, root, "http://127.0.0.1:9",
      [from_memory](sash::Builder b) {
        return std::move(b).serve_scheme("memassets", from_memory);
      },
      std::chrono::seconds(600));
  // The run counts as failed if it has no exit status, exits non-zero, or sends no report.
  if (!run.exit || *run.exit != 0 || !run.report) {
    std::fprintf(stderr, "the page run failed: %s\n",
                 run.exit ? "no report" : run.exit.error().message().c_str());
    return 1;
  }
  const auto& r = *run.report;
  if (r.contains("error")) {
    std::fprintf(stderr, "page error: %s\n", r["error"].get<std::string>().c_str());
    return 1;
  }
  // Returns the fastest pass of one side. It stops the whole program if any pass had a failed
  // fetch, a wrong body, or a byte count other than total. A side with no passes returns 1e300.
  auto best = [&](const char* side) {
    double ms = 1e300;
    for (const auto& pass : r[side]) {
      if (pass["failed"].get<int>() != 0 || pass["wrong"].get<int>() != 0 ||
          pass["bytes"].get<std::size_t>() != total) {
        std::fprintf(stderr, "%s: %d fetches failed, %d bodies wrong, %zu of %zu bytes\n", side,
                     pass["failed"].get<int>(), pass["wrong"].get<int>(),
                     pass["bytes"].get<std::size_t>(), total);
        std::exit(1);
      }
      ms = std::min(ms, pass["ms"].get<double>());
    }
    return ms;
  };
  double mem_ms = best("memory");
  double game_ms = best("gameassets");
  auto line = [&](const char* name, double ms) {
    // For example, 800 files in a 400 ms pass gives 800 / 0.4 = 2000 files/s.
    std::printf("%-10s %8.0f files/s %8.1f MB/s  (best pass %.1f ms)\n", name, files / (ms / 1000),
                static_cast<double>(total) / 1e6 / (ms / 1000), ms);
  };
  line("memory", mem_ms);
  line("gameassets", game_ms);
  std::vector<double> ratios;
  // Rounds are paired by index, up to the shorter side's count. Both sides move the same bytes, so
  // memory ms divided by gameassets ms is gameassets throughput divided by memory throughput. For
  // example, 380 ms against 400 ms gives 0.95.
  for (std::size_t i = 0; i < r["memory"].size() && i < r["gameassets"].size(); ++i) {
    ratios.push_back(r["memory"][i]["ms"].get<double>() / r["gameassets"][i]["ms"].get<double>());
  }
  // The target is judged on the median ratio. The program exits 0 whether or not the target is
  // met.
  bench::print_spread(
      "ratio (gameassets / memory throughput)", ratios,
      bench::median(ratios) >= 0.9 ? "(target >= 0.9) OK" : "(target >= 0.9) BELOW TARGET", 3);
  return 0;
}
