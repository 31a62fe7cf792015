// Prefetch as the start page sees it, in the real window (WebKitGTK under an
// Xvfb of the test's own): the program's embedded start page, with its own
// script and the program's command dispatch, runs a prefetch from a loopback
// asset host, follows it through its progress listener and by polling, and
// then shows the store's statistics. The test compares what the page showed
// with the events sent and with the store on disk.

#include "shell/src/assets/testing/asset_scheme_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sash/http/testing/loopback_server.h"
#include "sash/testing/files.h"
#include "shell/config/app_context.h"
#include "shell/config/embedded_client_files.h"
#include "shell/src/assets/blob_store.h"
#include "shell/src/assets/testing/scratch_dir.h"
#include "shell/src/commands/dispatch.h"

namespace quillmarch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Loaded after the start page's own script. It starts the prefetch with
// @ARGS@, records the lines the page's listener writes, the events and the
// polled progress, waits for the page to show the store once more after the
// run, and reports all of it.
constexpr std::string_view k_check_script = R"JS(
(async () => {
  const I = window.sashBridge;
  const el = (id) => document.getElementById(id);
  // Resolves at the next write of the element's text.
  const nextWrite = (id) => new Promise((ok) => {
    const o = new MutationObserver(() => { o.disconnect(); ok(); });
    o.observe(el(id), { childList: true, characterData: true, subtree: true });
  });
  const shownStore = () => ({ root: el('store-root').textContent,
                              blobs: el('store-blobs').textContent,
                              bytes: el('store-bytes').textContent });
  const r = { events: [], lines: [], polls: [] };
  // Each step reached goes to the test at once: all it learns of a page that hangs.
  const reached = (step) => { I.invoke('reached', { step }).catch(() => {}); };
  reached('loaded');
  try {
    // The page shows the store once at load; after that, its next showing
    // can only be the one its listener asks for at the end of the run.
    if (el('store-root').textContent === 'not available') await nextWrite('store-root');
    r.before = shownStore();
    reached('shown at load');
    new MutationObserver((records) => {
      for (const m of records) for (const n of m.addedNodes) r.lines.push(n.textContent);
    }).observe(el('progress'), { childList: true });
    let shownAfterRun = null;
    const ended = new Promise((ok) => {
      I.listen('asset-download-progress', (m) => {
        r.events.push(m.payload);
        if (m.payload.running) return;
        // The page's listener, added before this one, has just asked for
        // the statistics; its answer is still on the way.
        shownAfterRun = nextWrite('store-root');
        ok();
      });
    });
    r.start = await I.invoke('asset_prefetch_start', @ARGS@);
    reached('started');
    for (;;) {
      const p = await I.invoke('asset_prefetch_progress');
      r.polls.push(p);
      if (!p.running) break;
      await new Promise((ok) => setTimeout(ok, 5));
    }
    reached('polled to the end');
    await ended;
    reached('final event');
    await shownAfterRun;
    r.after = shownStore();
    r.progressHidden = el('progress').hidden;
  } catch (e) {
    r.error = String(e);
  }
  await I.invoke('report', r);
})();
)JS";

constexpr std::string_view k_check_key = "/prefetch-check.js";
constexpr std::string_view k_page_script_tag = R"(<script src="/app.js"></script>)";

// The program's embedded client files, with the check script loaded right
// after the start page's own script.
class StartPageWithCheck final : public sash::AssetProvider {
 public:
  StartPageWithCheck(EmbeddedClientFiles files, std::string index_html, std::string check_script)
      : m_files(std::move(files)),
        m_index(std::move(index_html)),
        m_check(std::move(check_script)) {}
  std::optional<sash::Bytes> get(std::string_view key) const override {
    if (key == "/index.html") return sash::Bytes(m_index.begin(), m_index.end());
    if (key == k_check_key) return sash::Bytes(m_check.begin(), m_check.end());
    return m_files.get(key);
  }
  void for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn)
      const override {
    m_files.for_each(fn);
  }
  std::vector<sash::CspHash> page_hashes(std::string_view page) const override {
    return m_files.page_hashes(page);
  }

 private:
  EmbeddedClientFiles m_files;
  std::string m_index;
  std::string m_check;
};

struct Asset {
  enum class Kind { stored, served, missing };  // missing: the asset host answers 404
  Kind kind;
  std::string path;
  std::string key;
  std::string body;  // what is stored or served
  std::uint64_t declared;
};

// Bytes of every value, different for each seed.
std::string body_of(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((std::size_t{seed} * 131 + i * 7 + i / 256) & 0xFF);
  return s;
}

Asset stored(std::string path, std::string key, std::size_t size, unsigned seed) {
  return {Asset::Kind::stored, std::move(path), std::move(key), body_of(size, seed), size};
}
Asset served(std::string path, std::string key, std::size_t size, std::uint64_t declared,
             unsigned seed) {
  return {Asset::Kind::served, std::move(path), std::move(key), body_of(size, seed), declared};
}
Asset missing(std::string path, std::string key, std::uint64_t declared) {
  return {Asset::Kind::missing, std::move(path), std::move(key), {}, declared};
}

struct Case {
  std::string name;
  std::vector<Asset> assets;
  json lanes;  // null: not given
  json head;   // null: not given
  // `done` of every event the run sends while running, in order.
  std::vector<std::uint64_t> running_events_at;
  std::vector<std::string> lines;  // the page's progress lines, in order
  std::string bytes_before;        // the page's size line before and after the run
  std::string bytes_after;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back(Case{
      .name = "AHandfulOfEntriesOneStoredOneMissing",
      .assets =
          {
              stored("ui/crest.png", "a1b2c3d4e5", 52, 1),
              served("maps/vale.json", "0000000001", 40, 40, 2),
              served("sounds/horn.ogg", "0000000002", 300, 256, 3),  // longer than declared
              served("models/keep.glb", "0000000003", 500, 500, 4),
              served("textures/moss.ktx2", "0000000004.0000000005", 100, 100, 5),
              missing("fonts/gone.woff2", "0000000006", 64),
          },
      .lanes = 6,
      .head = 3,
      .running_events_at = {},  // no lane finishes a 64th entry
      .lines = {"Assets: 6 of 6 done, 1 failed"},
      .bytes_before = "52 B",
      .bytes_after = "992 B",
  });

  // One lane, so that entries finish one at a time in list order and the
  // 64th is seen by the lane that finished it: exactly one running event.
  // The stored entry comes first, before any lane could be in flight.
  Case past64{
      .name = "PastTheSixtyFourthEntryWithOneLane",
      .assets = {},
      .lanes = 1,
      .head = nullptr,
      .running_events_at = {64},
      .lines = {"Downloading assets: 64 of 70 (1.0 KiB)", "Assets: 70 of 70 done, 1 failed"},
      .bytes_before = "16 B",
      .bytes_after = "1.1 KiB"};
  for (unsigned i = 0; i < 70; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "%010x", i);
    auto path = "pack/" + std::to_string(i) + ".bin";
    if (i == 0)
      past64.assets.push_back(stored(path, key, 16, i));
    else if (i == 5)
      past64.assets.push_back(missing(path, key, 16));
    else
      past64.assets.push_back(served(path, key, 16, 16, i));
  }
  out.push_back(std::move(past64));
  return out;
}

// The progress a run of `c` shows once its first `finished` entries are
// done, entries finishing in list order.
json expected_progress(const Case& c, std::size_t finished, bool running) {
  std::uint64_t failed = 0, bytes = 0, bytes_total = 0, bytes_done = 0;
  for (std::size_t i = 0; i < c.assets.size(); ++i) {
    const auto& a = c.assets[i];
    bytes_total += a.declared;
    if (i >= finished) continue;
    bytes_done += a.declared;
    if (a.kind == Asset::Kind::missing) ++failed;
    if (a.kind == Asset::Kind::served) bytes += a.body.size();
  }
  std::uint64_t head =
      c.head.is_null() ? 0 : std::min<std::uint64_t>(c.head.get<std::uint64_t>(), c.assets.size());
  return json{{"running", running},
              {"total", c.assets.size()},
              {"done", finished},
              {"failed", failed},
              {"bytes", bytes},
              {"bytesTotal", bytes_total},
              {"bytesDone", bytes_done},
              {"head", head},
              {"headDone", std::min<std::uint64_t>(finished, head)}};
}

using sash::testing::read_file;

// One X server for the whole process: the toolkit keeps the display it
// first opened, so a second server would not be used.
class PrefetchWindow : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    s_home = std::make_unique<testing::ScratchDir>("prefetch_window_home");
    s_display = std::make_unique<testing::XvfbDisplay>(XVFB_EXE, s_home->path());
  }
  static void TearDownTestSuite() {
    s_display.reset();
    s_home.reset();
  }
  static inline std::unique_ptr<testing::ScratchDir> s_home;
  static inline std::unique_ptr<testing::XvfbDisplay> s_display;
};

TEST_P(PrefetchWindow, StartPageFollowsTheRunAndShowsTheStoreAfterIt) {
  const Case& c = GetParam();
  auto files = embedded_client_files();
  auto index = files.get("/index.html");
  ASSERT_TRUE(index.has_value());
  std::string page(index->begin(), index->end());
  auto tag = page.find(k_page_script_tag);
  if (tag == std::string::npos || page.find("id=\"store-blobs\"") == std::string::npos) {
    GTEST_SKIP() << "the embedded client is not the stand-in start page";
  }
  page.insert(tag + k_page_script_tag.size(),
              "\n<script src=\"" + std::string(k_check_key) + "\"></script>");

  ASSERT_TRUE(s_display->ready()) << "Xvfb did not start";
  testing::ScratchDir dir("prefetch_window_test");
  auto server = sash::http::testing::LoopbackServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  auto& host = **server;

  auto root = dir.path() / "assetstore";
  json entries = json::array();
  std::vector<std::string> expected_requests;
  for (const auto& a : c.assets) {
    entries.push_back({a.path, a.key, a.declared});
    if (a.kind == Asset::Kind::stored) {
      ASSERT_FALSE(write_blob(root, a.key, sash::Bytes(a.body.begin(), a.body.end())));
      continue;
    }
    if (a.kind == Asset::Kind::served) host.serve("/" + a.path, {.body = a.body});
    expected_requests.push_back("/" + a.path + "?v=" + a.key);
  }
  json args{{"entries", entries}, {"lanes", c.lanes}, {"head", c.head}};
  std::string script(k_check_script);
  script.replace(script.find("@ARGS@"), 6, args.dump());

  auto context = build_app_context(files);
  context.assets = std::make_unique<StartPageWithCheck>(files, page, script);

  // Every event as the program sent it, for comparison with what the page
  // got, and the steps the page reached.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> events;  // guarded by mutex
    std::string steps;                // guarded by mutex
  };
  auto seen = std::make_shared<Seen>();
  testing::WindowOptions options;
  options.commands = [seen](const sash::RunningApp& app, sash::CommandCall& call) {
    if (call.name != "reached") return dispatch_command(app, call);
    std::lock_guard lock(seen->mutex);
    seen->steps += call.payload.json()->value("step", "?") + "; ";
    call.responder.resolve("null");
    return true;
  };
  options.on_setup = [seen](const sash::RunningApp& app) {
    app.listen("asset-download-progress", [seen](const std::string& payload) {
      std::lock_guard lock(seen->mutex);
      seen->events.push_back(payload);
    });
  };
  options.limit = std::chrono::seconds(90);
  auto run = testing::run_window(std::move(context), root, host.base_url(), std::move(options));
  ASSERT_TRUE(run.exit.has_value()) << run.exit.error();
  ASSERT_EQ(*run.exit, 0) << "the page did not report; steps it reached: " << [&] {
    std::lock_guard lock(seen->mutex);
    return seen->steps;
  }();
  ASSERT_TRUE(run.report.has_value());
  const json& r = *run.report;
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["start"], nullptr);

  // The events: the page received every one the program sent, in order,
  // and they show the run's progress.
  json expected_events = json::array();
  for (auto done : c.running_events_at) expected_events.push_back(expected_progress(c, done, true));
  const json final_progress = expected_progress(c, c.assets.size(), false);
  expected_events.push_back(final_progress);
  EXPECT_EQ(r["events"], expected_events);
  json sent_events = json::array();
  {
    std::lock_guard lock(seen->mutex);
    for (const auto& text : seen->events) sent_events.push_back(json::parse(text));
  }
  EXPECT_EQ(r["events"], sent_events);
  // What the page's own listener wrote for them.
  EXPECT_EQ(r["lines"], json(c.lines));
  EXPECT_EQ(r["progressHidden"], false);

  // The polls: running until the last one, which shows the final progress.
  ASSERT_TRUE(r["polls"].is_array() && !r["polls"].empty()) << r.dump();
  EXPECT_EQ(r["polls"].back(), final_progress);
  for (std::size_t i = 0; i + 1 < r["polls"].size(); ++i) {
    EXPECT_EQ(r["polls"][i]["running"], true) << r["polls"][i].dump();
  }

  // The asset host was asked for every entry not stored, once each.
  std::vector<std::string> requests;
  for (const auto& req : host.received()) requests.push_back(req.target);
  std::sort(requests.begin(), requests.end());
  std::sort(expected_requests.begin(), expected_requests.end());
  EXPECT_EQ(requests, expected_requests);

  // The store on disk: every stored or served asset whole under its key, and
  // nothing else (no blob for the missing one, no temporary file).
  std::map<std::string, std::string> expected_blobs;  // path below the store root, bytes
  std::uint64_t expected_bytes = 0;
  for (const auto& a : c.assets) {
    if (a.kind == Asset::Kind::missing) continue;
    expected_blobs[blob_path(root, a.key).lexically_relative(root).string()] = a.body;
    expected_bytes += a.body.size();
  }
  std::map<std::string, std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(root / "blobs")) {
    if (!entry.is_directory())
      on_disk[entry.path().lexically_relative(root).string()] = read_file(entry.path());
  }
  auto names = [](const std::map<std::string, std::string>& m) {
    std::vector<std::string> out;
    out.reserve(m.size());
    for (const auto& [name, _] : m) out.push_back(name);
    return out;
  };
  EXPECT_EQ(names(on_disk), names(expected_blobs));
  for (const auto& [name, body] : expected_blobs) {
    auto it = on_disk.find(name);
    if (it != on_disk.end()) {
      EXPECT_TRUE(it->second == body) << name << " differs from its source";
    }
  }

  // What the page showed of the store before and after the run.
  std::size_t stored_before = 0;
  std::uint64_t bytes_before = 0;
  for (const auto& a : c.assets) {
    if (a.kind != Asset::Kind::stored) continue;
    ++stored_before;
    bytes_before += a.body.size();
  }
  EXPECT_EQ(r["before"], (json{{"root", root.string()},
                               {"blobs", std::to_string(stored_before)},
                               {"bytes", c.bytes_before}}))
      << "the stored sources hold " << bytes_before << " bytes";
  EXPECT_EQ(r["after"], (json{{"root", root.string()},
                              {"blobs", std::to_string(on_disk.size())},
                              {"bytes", c.bytes_after}}))
      << "the stored and downloaded sources hold " << expected_bytes << " bytes";
  if (HasFailure()) dir.keep();
}

INSTANTIATE_TEST_SUITE_P(Cases, PrefetchWindow, ::testing::ValuesIn(cases()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace quillmarch
