// The shell as it ships (configured builder, real context, WebKitGTK
// backend), with a first script on the start page that calls the bench's
// ready command through the bridge.
//   bench_startup_sash               runs it
//   bench_startup_sash --dump-page F writes that start page to F

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string_view>

#include "bench/startup/bench_clock.h"
#include "sash/app/run.h"
#include "sash/core/app.h"
#include "shell/config/app_context.h"
#include "shell/src/commands/dispatch.h"
#include "shell/src/lib/run_application.h"

namespace {

constexpr std::string_view k_ready_script =
    "<script>window.sashBridge.invoke('bench_ready', {});</script>";

// The embedded files with the ready script in front of the start page.
class BenchStartPage final : public sash::AssetProvider {
 public:
  explicit BenchStartPage(std::unique_ptr<sash::AssetProvider> inner) : m_inner(std::move(inner)) {}
  void setup() override { m_inner->setup(); }
  std::optional<sash::Bytes> get(std::string_view key) const override {
    auto bytes = m_inner->get(key);
    if (bytes && key == "/index.html") {
      // After the doctype, so the page keeps its standards mode.
      std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      std::size_t at = 0;
      if (text.size() > 9 && g_ascii_strncasecmp(text.data(), "<!doctype", 9) == 0) {
        at = text.find('>');
        at = at == std::string_view::npos ? 0 : at + 1;
      }
      bytes->insert(bytes->begin() + static_cast<std::ptrdiff_t>(at), k_ready_script.begin(),
                    k_ready_script.end());
    }
    return bytes;
  }
  void for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn)
      const override {
    m_inner->for_each(fn);
  }
  std::vector<sash::CspHash> page_hashes(std::string_view page) const override {
    return m_inner->page_hashes(page);
  }

 private:
  std::unique_ptr<sash::AssetProvider> m_inner;
};

sash::AppContext bench_context() {
  auto context =
      quillmarch::build_context_on_thread([files = quillmarch::embedded_client_files()]() mutable {
        return quillmarch::build_app_context(std::move(files));
      });
  context.assets = std::make_unique<BenchStartPage>(std::move(context.assets));
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--dump-page") {
    auto context = bench_context();
    auto page = context.assets->get("/index.html");
    if (!page) return 1;
    std::ofstream(argv[2], std::ios::binary)
        .write(reinterpret_cast<const char*>(page->data()),
               static_cast<std::streamsize>(page->size()));
    return 0;
  }
  if (std::getenv("BENCH_TRACE")) bench::report_phase("main");
  auto builder = quillmarch::configure_builder().command_handler(
      [](const sash::RunningApp& app, sash::CommandCall& call) {
        if (call.name == "bench_ready") {
          bench::report_ready();
          call.responder.resolve("null");
          app.exit(0);
          return true;
        }
        return quillmarch::dispatch_command(app, call);
      });
  auto context = bench_context();
  if (std::getenv("BENCH_TRACE")) bench::report_phase("context built");
  auto status = sash::run_app(std::move(builder), std::move(context));
  std::fprintf(stderr, "bench_startup_sash: %s\n", status.error().message().c_str());
  return 101;
}
