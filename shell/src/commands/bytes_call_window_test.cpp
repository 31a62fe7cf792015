// Bytes calls in the real window (WebKitGTK under an Xvfb of the test's own).
// A frame of a loopback origin sends a genuine 5 MB bytes call and forged
// messages whose byte arrays are malformed: every one must be refused by the
// authority as a foreign call, which shows that its body was never read (a
// read body would have answered the malformed ones with the message error).
// The app's page meanwhile gets its own bytes through whole.

#include "shell/src/assets/testing/asset_scheme_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "sash/http/testing/loopback_server.h"
#include "shell/src/assets/testing/scratch_dir.h"
#include "shell/src/commands/dispatch.h"

namespace quillmarch {
namespace {

using nlohmann::json;

// Posts a message as the page half would, but with any text, and waits for
// the reply the world half sends back under the message's id.
constexpr std::string_view k_helpers = R"JS(
const call = async (cmd, args) => {
  try { return 'resolved: ' + JSON.stringify(await window.sashBridge.invoke(cmd, args)); }
  catch (e) { return String(e); }
};
const forged = (id, head, body) => new Promise((ok) => {
  document.addEventListener('sash-bridge-reply', function seen(e) {
    if (typeof e.detail !== 'string' || !e.detail.startsWith(id + '\n')) return;
    document.removeEventListener('sash-bridge-reply', seen);
    const reply = JSON.parse(e.detail.slice(e.detail.indexOf('\n') + 1));
    ok(reply.ok ? 'resolved: ' + JSON.stringify(reply.value) : reply.error);
  });
  const text = JSON.stringify(Object.assign({ id: id }, head)) + '\n' + body;
  document.dispatchEvent(new CustomEvent('sash-bridge-call', { detail: text }));
});
)JS";

constexpr std::string_view k_frame = R"JS(
(async () => {
  const out = {};
  out.genuine = await call('asset_gc', new Uint8Array(5e6));
  out.notAByte = await forged(901, { cmd: 'asset_gc', bytes: true }, '[' + '0,'.repeat(1e6) + '256]');
  out.notAnArray = await forged(902, { cmd: 'plugin:app|version', bytes: true }, '[1,');
  out.ownCommand = await forged(903, { cmd: 'bytes_digest', bytes: true }, '[1,2,3]');
  parent.postMessage({ frame: out }, '*');
})();
)JS";

constexpr std::string_view k_page = R"JS(
(async () => {
  const r = {};
  const framed = new Promise((ok) => window.addEventListener('message', (e) => {
    if (e.data && e.data.frame) { r.frame = e.data.frame; ok(); }
  }));
  const f = document.createElement('iframe');
  f.src = '@REMOTE@';
  document.body.appendChild(f);
  await framed;
  const bytes = new Uint8Array(300000);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + (i >> 9)) % 256;
  r.digest = await call('bytes_digest', bytes);
  // A view into a larger buffer sends only its own bytes.
  r.view = await call('bytes_digest', new Uint8Array([9, 255, 0, 128, 9]).subarray(1, 4));
  r.empty = await call('bytes_digest', new ArrayBuffer(0));
  r.gc = await call('asset_gc', bytes);
  r.notAByte = await forged(801, { cmd: 'bytes_digest', bytes: true }, '[1,256]');
  r.spaced = await forged(802, { cmd: 'bytes_digest', bytes: true }, ' [ 1 , 2 ]\n');
  await window.sashBridge.invoke('report', r);
})();
)JS";

TEST(BytesCallWindow, AForeignFramesBytesAreRefusedUnreadAndThePagesArriveWhole) {
  testing::ScratchDir dir("bytes_call_window_test");
  testing::XvfbDisplay display(XVFB_EXE, dir.path() / "home");
  ASSERT_TRUE(display.ready()) << "Xvfb did not start";

  auto server = sash::http::testing::LoopbackServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  auto& host = **server;
  host.serve("/frame.html", {.headers = {{"Content-Type", "text/html"}},
                             .body = "<!doctype html><script>" + std::string(k_helpers) +
                                     std::string(k_frame) + "</script>"});

  std::string page = "<!doctype html><title>bytes</title><body><script>" + std::string(k_helpers) +
                     std::string(k_page) + "</script></body>";
  page.replace(page.find("@REMOTE@"), 8, host.url("/frame.html"));

  // What reached the command, as the page can compare it with what it sent.
  auto digests = std::make_shared<std::atomic<int>>(0);
  testing::WindowOptions options;
  options.commands = [digests](const sash::RunningApp& app, sash::CommandCall& call) {
    if (call.name != "bytes_digest") return dispatch_command(app, call);
    ++*digests;
    const auto* bytes = call.payload.bytes();
    if (!bytes) {
      call.responder.reject("no bytes");
      return true;
    }
    std::uint64_t sum = 0, weighted = 0;
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      sum += (*bytes)[i];
      weighted += (*bytes)[i] * (i % 1000 + 1);
    }
    call.responder.resolve_json({{"size", bytes->size()},
                                 {"sum", sum},
                                 {"weighted", weighted},
                                 {"first", bytes->empty() ? -1 : int(bytes->front())},
                                 {"last", bytes->empty() ? -1 : int(bytes->back())}});
    return true;
  };
  options.limit = std::chrono::seconds(60);
  auto run = testing::run_window(testing::one_page_context(page), dir.path() / "store",
                                 host.base_url(), std::move(options));
  ASSERT_TRUE(run.exit.has_value()) << run.exit.error();
  ASSERT_EQ(*run.exit, 0) << "the page did not report";
  ASSERT_TRUE(run.report.has_value());
  const json& r = *run.report;

  EXPECT_EQ(r["frame"], (json{{"genuine", "Command asset_gc not allowed by ACL"},
                              {"notAByte", "Command asset_gc not allowed by ACL"},
                              {"notAnArray", "Command plugin:app|version not allowed by ACL"},
                              {"ownCommand", "Command bytes_digest not allowed by ACL"}}))
      << r.dump();

  std::uint64_t sum = 0, weighted = 0;
  for (std::uint64_t i = 0; i < 300000; ++i) {
    auto b = (i * 7 + (i >> 9)) % 256;
    sum += b;
    weighted += b * (i % 1000 + 1);
  }
  auto digest = [](std::uint64_t size, std::uint64_t s, std::uint64_t w, int first, int last) {
    return "resolved: " +
           json{{"first", first}, {"last", last}, {"size", size}, {"sum", s}, {"weighted", w}}
               .dump();
  };
  EXPECT_EQ(r["digest"], digest(300000, sum, weighted, 0, int((299999 * 7 + (299999 >> 9)) % 256)));
  EXPECT_EQ(r["view"], digest(3, 383, 255 + 0 + 3 * 128, 255, 128));
  EXPECT_EQ(r["empty"], digest(0, 0, 0, -1, -1));
  EXPECT_EQ(r["gc"],
            "invalid args `keep` for command `asset_gc`: command asset_gc expected a value for key "
            "keep but the IPC call used a bytes payload");
  EXPECT_EQ(r["notAByte"], "invalid command message: bytes holds a value that is not a byte");
  EXPECT_EQ(r["spaced"], digest(2, 3, 1 + 4, 1, 2));
  // Only the page's four well-formed calls reached the command.
  EXPECT_EQ(digests->load(), 4);
  if (HasFailure()) dir.keep();
}

}  // namespace
}  // namespace quillmarch
