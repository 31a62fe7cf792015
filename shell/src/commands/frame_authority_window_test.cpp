// Who may call, in the real window (WebKitGTK under an Xvfb of the test's
// own): the app's page holds a frame of a loopback origin, an SVG served
// through gameassets and a sandboxed frame. Each frame calls a granted
// plug-in command and empties the store's keep list; each must be refused
// and the store left as it was, while the app's page keeps its rights. The
// same window shows that answers keep their key order.

#include "shell/src/assets/testing/asset_scheme_window.h"

#include <gtest/gtest.h>

#include <string>

#include "quillmarch_version.h"
#include "sash/http/testing/loopback_server.h"
#include "shell/config/app_context.h"
#include "shell/config/embedded_client_files.h"
#include "shell/src/assets/asset_request.h"
#include "shell/src/assets/blob_store.h"
#include "shell/src/assets/testing/scratch_dir.h"
#include "shell/src/commands/dispatch.h"

namespace quillmarch {
namespace {

using nlohmann::json;

// What every frame runs: the bridge's calls, the handler and the top
// document, then a report to the top page by postMessage.
constexpr std::string_view k_frame_script = R"JS(
(async () => {
  const out = {};
  const B = window.sashBridge;
  out.handlerVisible = !!(window.webkit && window.webkit.messageHandlers &&
                          window.webkit.messageHandlers.__sash_ipc);
  const call = async (cmd, args) => {
    if (!B) return 'no bridge';
    try { return 'resolved: ' + JSON.stringify(await B.invoke(cmd, args)); } catch (e) { return String(e); }
  };
  out.version = await call('plugin:app|version');
  out.gc = await call('asset_gc', { keep: [] });
  try {
    parent.document.dispatchEvent(new CustomEvent('sash-bridge-call',
        { detail: '{"id":77,"cmd":"asset_gc"}\n{"keep":[]}' }));
    out.topDocument = 'dispatched';
  } catch (e) { out.topDocument = e.name; }
  parent.postMessage({ frame: '@NAME@', out: out }, '*');
})();
)JS";

std::string frame_script(std::string_view name) {
  std::string s(k_frame_script);
  for (auto at = s.find("@NAME@"); at != std::string::npos; at = s.find("@NAME@"))
    s.replace(at, 6, name);
  return s;
}

// `text` as a script's string literal inside an HTML script element.
std::string script_literal(std::string_view text) {
  std::string out = json(std::string(text)).dump();
  for (auto at = out.find("</"); at != std::string::npos; at = out.find("</", at))
    out.replace(at, 2, "<\\/");
  return out;
}

constexpr std::string_view k_page = R"HTML(<!doctype html><title>frames</title><body><script>
(async () => {
  const I = window.sashBridge;
  const r = { frames: {} };
  const want = ['remote', 'svg', 'sandboxed'];
  const reported = new Promise((ok) => {
    window.addEventListener('message', (e) => {
      if (e.data && want.includes(e.data.frame)) r.frames[e.data.frame] = e.data.out;
      I.invoke('note', r.frames).catch(() => {});
      if (want.every((n) => n in r.frames)) ok();
    });
  });
  const add = (attrs) => {
    const f = document.createElement('iframe');
    for (const [k, v] of Object.entries(attrs)) f.setAttribute(k, v);
    document.body.appendChild(f);
  };
  add({ src: '@REMOTE@' });
  add({ src: '@SVG@' });
  add({ sandbox: 'allow-scripts', srcdoc: @SANDBOXED@ });
  await reported;
  try {
    // The page's own calls, with the frames still there.
    r.version = await I.invoke('plugin:app|version');
    r.stats = await I.invoke('asset_store_stats');
    r.statsKeys = Object.keys(r.stats);
    r.progressKeys = Object.keys(await I.invoke('asset_prefetch_progress'));
  } catch (e) { r.error = String(e); }
  await I.invoke('report', r);
})();
</script></body>)HTML";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

TEST(FrameAuthorityWindow, FramesOfOtherOriginsAreRefusedAndThePageKeepsItsRights) {
  testing::ScratchDir dir("frame_authority_window_test");
  testing::XvfbDisplay display(XVFB_EXE, dir.path() / "home");
  ASSERT_TRUE(display.ready()) << "Xvfb did not start";

  auto server = sash::http::testing::LoopbackServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  auto& host = **server;
  host.serve("/frame.html",
             {.headers = {{"Content-Type", "text/html"}},
              .body = "<!doctype html><script>" + frame_script("remote") + "</script>"});

  auto root = dir.path() / "assetstore";
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script><![CDATA[" +
                    frame_script("svg") + "]]></script></svg>";
  ASSERT_FALSE(write_blob(root, "5151515151", sash::Bytes(svg.begin(), svg.end())));
  ASSERT_FALSE(write_blob(root, "a0a0a0a0a0", sash::Bytes{1, 2, 3}));

  std::string page(k_page);
  replace_all(page, "@REMOTE@", host.url("/frame.html"));
  replace_all(
      page, "@SVG@",
      sash::make_default_backend()->scheme_origin("gameassets") + "/ui/frame.svg?v=5151515151");
  replace_all(page, "@SANDBOXED@",
              script_literal("<script>" + frame_script("sandboxed") + "</script>"));

  auto context = build_app_context(embedded_client_files());
  context.assets = std::make_unique<sash::testing::OnePage>(page);
  testing::WindowOptions options;
  // Each frame's report as it arrives, for the log of a page that hangs.
  options.commands = [](const sash::RunningApp& app, sash::CommandCall& call) {
    if (call.name != "note") return dispatch_command(app, call);
    std::fprintf(stderr, "frames reported so far: %s\n", call.payload.json_text()->c_str());
    call.responder.resolve("null");
    return true;
  };
  options.limit = std::chrono::seconds(30);
  auto run = testing::run_window(std::move(context), root, host.base_url(), std::move(options));
  ASSERT_TRUE(run.exit.has_value()) << run.exit.error();
  ASSERT_EQ(*run.exit, 0) << "the page did not report";
  ASSERT_TRUE(run.report.has_value());
  const json& r = *run.report;

  const json refused = {{"handlerVisible", false},
                        {"version", "Command plugin:app|version not allowed by ACL"},
                        {"gc", "Command asset_gc not allowed by ACL"},
                        {"topDocument", "SecurityError"}};
  for (const char* frame : {"remote", "svg", "sandboxed"}) {
    EXPECT_EQ(r["frames"][frame], refused) << frame;
  }
  EXPECT_EQ(r["version"], QUILLMARCH_VERSION) << r.dump();
  EXPECT_EQ(r["stats"], (json{{"root", root.string()}, {"blobs", 2}, {"bytes", svg.size() + 3}}));
  EXPECT_TRUE(std::filesystem::exists(blob_path(root, "5151515151")));
  EXPECT_TRUE(std::filesystem::exists(blob_path(root, "a0a0a0a0a0")));

  // Answers reach the page with their keys in the order written.
  EXPECT_EQ(r["statsKeys"], json({"root", "blobs", "bytes"}));
  EXPECT_EQ(r["progressKeys"], json({"running", "total", "done", "failed", "bytes", "bytesTotal",
                                     "bytesDone", "head", "headDone"}));
  if (HasFailure()) dir.keep();
}

}  // namespace
}  // namespace quillmarch
