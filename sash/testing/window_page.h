#pragma once

// For tests that run an application on a backend until its page reports
// back: one HTML page served as the application's files, and a run that
// ends when the page calls the report command, or, when the page hangs,
// when a watchdog gives up on it. Test and benchmark code only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sash/base/result.h"
#include "sash/core/app.h"
#include "sash/core/assets.h"

namespace sash::testing {

// Serves `html` as "/index.html", which the route fallbacks serve for every
// path of the application's own origin. No content-security hashes.
class OnePage final : public AssetProvider {
 public:
  explicit OnePage(std::string html) : m_html(std::move(html)) {}
  std::optional<Bytes> get(std::string_view key) const override;
  void for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn)
      const override;
  std::vector<CspHash> page_hashes(std::string_view) const override { return {}; }

 private:
  std::string m_html;
};

// How a run ended.
struct ReportedRun {
  // The exit code, or the error that ended start-up (or that the options
  // were refused).
  Result<int> exit{0};
  // What the page passed to the report command; the text "report without a
  // JSON payload" for a call that carried bytes; nothing when it never came.
  std::optional<nlohmann::json> report;
};

struct ReportOptions {
  // The command whose call carries the page's report. It is answered null
  // and ends the run with exit code 0.
  std::string command = "report";
  // Every other command call; none: such names are not commands.
  CommandHandler commands;
  // The application's setup hook.
  SetupHook setup;
  // A guard against a hung page: when no report has come by then, the run
  // ends with `stuck_exit_code` (once start-up has got as far as the setup
  // hook), with a line on standard error.
  std::chrono::seconds limit = std::chrono::seconds(60);
  int stuck_exit_code = 3;
  // Called on the watchdog's thread when the limit has passed, before it
  // ends the run (a test may record a failure there).
  std::function<void()> on_stuck;
};

// Runs `builder` with `context` on `backend` on the calling thread, with the
// framework's built-in modules and the command handler and setup hook made
// of `options`, until the page reports or the watchdog ends the run. The
// builder must not carry a setup hook or a command handler of its own (it
// would be replaced): such a builder is refused unrun.
ReportedRun run_until_report(Builder builder, AppContext context, std::unique_ptr<Backend> backend,
                             ReportOptions options = {});

}  // namespace sash::testing
