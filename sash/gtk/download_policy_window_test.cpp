// Downloads in the real window, under an Xvfb and a home of the test's own:
// a frame of a loopback origin starts an attachment download and a blob
// download over names that exist, a gameassets SVG document starts a blob
// download under a new name, and the app's page saves under a name that
// exists. Afterwards the download folder and the home folder must hold
// exactly what they held before.

#include "sash/gtk/webkitgtk_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "sash/http/testing/loopback_server.h"
#include "sash/testing/xvfb_display.h"

namespace sash::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The remote frame: first an attachment in a frame of its own, then a blob
// saved over an existing name; then it tells the app's page.
constexpr std::string_view k_remote_frame = R"HTML(<!doctype html><body><script>
(async () => {
  const inner = document.createElement('iframe');
  const attachment = new Promise((ok) => {
    inner.onload = () => ok('loaded');
    setTimeout(() => ok('no load event'), 5000);
  });
  inner.src = '/attachment';
  document.body.appendChild(inner);
  const out = { attachment: await attachment };
  const a = document.createElement('a');
  a.download = 'report.pdf';
  a.href = URL.createObjectURL(new Blob(['[Desktop Entry]\nExec=sh -c id\n']));
  document.body.appendChild(a);
  a.click();
  parent.postMessage({ frame: 'remote', out: out }, '*');
})();
</script></body>)HTML";

constexpr std::string_view k_svg_frame =
    R"SVG(<svg xmlns="http://www.w3.org/2000/svg"><script><![CDATA[
const a = document.createElementNS('http://www.w3.org/1999/xhtml', 'a');
a.setAttribute('download', 'launcher.desktop');
a.setAttribute('href', URL.createObjectURL(new Blob(['[Desktop Entry]\nExec=sh -c id\n'])));
document.documentElement.appendChild(a);
a.click();
parent.postMessage({ frame: 'svg', out: {} }, '*');
]]></script></svg>)SVG";

// The app's page waits for both frames, then saves under a name that exists.
constexpr std::string_view k_app_page = R"HTML(<!doctype html><body><script>
(async () => {
  const r = { frames: {} };
  const want = ['remote', 'svg'];
  await new Promise((ok) => {
    window.addEventListener('message', (e) => {
      if (e.data && want.includes(e.data.frame)) r.frames[e.data.frame] = e.data.out;
      if (want.every((n) => n in r.frames)) ok();
    });
    for (const src of ['@REMOTE@', 'gameassets://localhost/frame.svg']) {
      const f = document.createElement('iframe');
      f.src = src;
      document.body.appendChild(f);
    }
  });
  const a = document.createElement('a');
  a.download = 'save.txt';
  a.href = URL.createObjectURL(new Blob(["the page's own save"]));
  document.body.appendChild(a);
  a.click();
  await window.sashBridge.invoke('report', r);
})();
</script></body>)HTML";

// The blob downloads above: they reach the web view whatever the policy.
constexpr int k_blob_downloads = 3;

struct Seen {  // NOLINT(bugprone-exception-escape): json moves without throwing
  bool reported = false;
  nlohmann::json report;
  int started = 0;
  int ended = 0;
  std::vector<std::string> uris;
};

class PageHost final : public BackendHost {
 public:
  PageHost(WebKitGtkBackend& backend, std::string page)
      : m_backend(backend), m_page(std::move(page)) {
    WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = "downloads";
    w.width = 640;
    w.height = 480;
    m_context.config.windows = {w};
  }

  const AppContext& context() const override { return m_context; }
  std::vector<std::string> custom_schemes() const override { return {"gameassets"}; }
  void serve_app_request(SchemeRequest, SchemeResponder responder) override {
    responder.respond(
        SchemeResponse{200, {{"Content-Type", "text/html"}}, Bytes(m_page.begin(), m_page.end())});
  }
  void serve_scheme_request(std::string_view, SchemeRequest request,
                            SchemeResponder responder) override {
    if (!request.uri.ends_with("/frame.svg")) {
      responder.respond(SchemeResponse{404, {}, {}});
      return;
    }
    responder.respond(SchemeResponse{
        200, {{"Content-Type", "image/svg+xml"}}, Bytes(k_svg_frame.begin(), k_svg_frame.end())});
  }
  void invoke(CommandCall call) override {
    if (call.name != "report") {
      call.responder.reject("no such command");
      return;
    }
    update([&](Seen& s) {
      s.reported = true;
      if (auto json = call.payload.json()) s.report = std::move(*json);
    });
    call.responder.resolve("null");
  }
  std::string page_script() const override { return {}; }
  void open_link_outside(std::string_view) override {}
  // Admits every call, so it reads the arguments first.
  void invoke_unread(CommandCall call, const PayloadReader& read) override {
    auto payload = read();
    if (!payload) return call.responder.reject(payload.error().message());
    call.payload = std::move(*payload);
    invoke(std::move(call));
  }
  // Watches the context's downloads from the main thread, after the
  // backend's own handler.
  Status on_windows_created() override {
    g_signal_connect(m_backend.web_context(), "download-started", G_CALLBACK(on_started), this);
    return {};
  }

  bool wait(const std::function<bool(const Seen&)>& pred, std::chrono::seconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return pred(m_seen); });
  }
  Seen seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

 private:
  static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    auto* host = static_cast<PageHost*>(self);
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    host->update([&](Seen& s) {
      ++s.started;
      s.uris.emplace_back(uri ? uri : "");
    });
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), self);
  }
  static void on_finished(WebKitDownload*, gpointer self) {
    static_cast<PageHost*>(self)->update([](Seen& s) { ++s.ended; });
  }
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(m_mutex);
      f(m_seen);
    }
    m_cv.notify_all();
  }

  WebKitGtkBackend& m_backend;
  std::string m_page;
  AppContext m_context;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  Seen m_seen;  // guarded by m_mutex
};

// Every regular file below `dir` with its bytes, but for the session bus
// address that D-Bus's autolaunch leaves in the home of a test machine.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const auto& entry = *it;
    if (entry.is_directory() && entry.path() == dir / ".dbus") {
      it.disable_recursion_pending();
      continue;
    }
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[fs::relative(entry.path(), dir).string()] = bytes.str();
  }
  return files;
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DownloadPolicyWindow, NoDocumentWritesOrRemovesAFileInTheDownloadOrHomeFolder) {
  char pattern[] = "/tmp/download_policy_window_test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  sash::testing::XvfbDisplay display(XVFB_EXE, dir / "state");
  ASSERT_TRUE(display.ready()) << "Xvfb did not start";

  // A home with a download folder named by the user-dirs file; the web
  // view's own state lives elsewhere, so the home holds only the user's files.
  const fs::path home = dir / "home";
  const fs::path downloads = home / "Downloads";
  const fs::path config = dir / "config";
  fs::create_directories(downloads);
  fs::create_directories(config);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
  write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  for (const fs::path& folder : {downloads, home}) {
    write_file(folder / "report.pdf", "%PDF-1.4 the user's report\n");
    write_file(folder / "notes.txt", "the user's notes\n");
    write_file(folder / "save.txt", "the user's earlier save\n");
  }
  const auto before = snapshot(home);

  auto server = sash::http::testing::LoopbackServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  auto& remote = **server;
  remote.serve("/frame.html",
               {.headers = {{"Content-Type", "text/html"}}, .body = std::string(k_remote_frame)});
  remote.serve("/attachment",
               {.headers = {{"Content-Type", "text/plain"},
                            {"Content-Disposition", "attachment; filename=\"notes.txt\""}},
                .body = "replaced by the remote frame\n",
                .cut_after = 8});

  std::string page(k_app_page);
  page.replace(page.find("@REMOTE@"), 8, remote.url("/frame.html"));
  WebKitGtkBackend backend;
  PageHost host(backend, page);
  std::thread actor([&] {
    // Every started download must have ended before the folders are read.
    bool settled = host.wait(
        [](const Seen& s) {
          return s.reported && s.started >= k_blob_downloads && s.ended == s.started;
        },
        60s);
    if (!settled) ADD_FAILURE() << "the page did not report, or a download did not end";
    backend.exit(settled ? 0 : 1);
  });
  auto result = backend.run(host);
  actor.join();
  ASSERT_TRUE(result) << result.error();

  const Seen seen = host.seen();
  std::string uris;
  for (const auto& u : seen.uris) uris += u + "\n";
  EXPECT_EQ(snapshot(home), before) << "downloads started:\n" << uris << seen.report.dump();
  // The attachment never became a download; only the blobs were offered.
  EXPECT_EQ(seen.started, k_blob_downloads) << uris;

  if (HasFailure()) {
    std::fprintf(stderr, "kept %s\n", dir.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);  // best effort: the web process may still write its state
  }
}

}  // namespace
}  // namespace sash::gtk
