/*
 * Tests the one-page file provider and run_until_report on the test backend. In the parameterised
 * cases, the setup hook posts command calls to the backend's main thread and records each answer
 * as "ok …" or "error …". Each case then checks the exit code, the report and the answers. Another
 * test holds start-up in a plug-in to see the watchdog end a run it gave up on before the setup
 * hook. The last test checks that a builder with its own handlers is refused.
 */
#include "sash/testing/window_page.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sash/base/testing/wait.h"
#include "sash/testing/test_backend.h"

namespace sash::testing {
namespace {

using nlohmann::json;

// Builds a context with one window and the given HTML as its only file, which is enough for
// run_until_report on the test backend.
AppContext context_of(std::string html) {
  AppContext ctx;
  ctx.config.identifier = "com.example.windowpage";
  WindowConfig w;
  w.title = "Window page";
  ctx.config.windows = {w};
  ctx.assets = std::make_unique<OnePage>(std::move(html));
  return ctx;
}

TEST(OnePage, ServesItsPageAtIndexAndNothingElse) {
  const OnePage page("<p>hi</p>");
  EXPECT_EQ(page.get("/index.html"), Bytes({'<', 'p', '>', 'h', 'i', '<', '/', 'p', '>'}));
  EXPECT_EQ(page.get("/other.html"), std::nullopt);
  std::vector<std::string> listed;
  page.for_each([&](std::string_view key, std::span<const std::uint8_t> stored) {
    listed.push_back(std::string(key) + "=" + std::string(stored.begin(), stored.end()));
  });
  EXPECT_EQ(listed, (std::vector<std::string>{"/index.html=<p>hi</p>"}));
  // A path with no file of its own resolves to "/index.html", the one page OnePage serves.
  auto served = resolve_app_asset(page, "/some/route");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->key, "/index.html");
}

// The calls a page makes, in order, and what the run must end with.
struct Case {
  std::string name;
  std::vector<std::pair<std::string, Payload>> calls;
  std::string report_command;
  int exit;
  std::optional<json> report;
  std::vector<std::string> answers;  // what the calls got, in order
};

// Lets gtest print a case by its name rather than by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RunUntilReportOnCalls : public ::testing::TestWithParam<Case> {};

TEST_P(RunUntilReportOnCalls, EndsAsThePageDoes) {
  const Case& c = GetParam();
  auto backend = std::make_unique<TestBackend>();
  // The backend is moved into the run. The setup hook and the posted tasks reach it through this
  // pointer, and they only run inside that run.
  auto* raw = backend.get();
  struct Answers {
    std::mutex mutex;
    std::vector<std::string> texts;  // guarded by mutex
  };
  // Shared because the responders write to it from within the run and the test reads it
  // afterwards.
  auto answers = std::make_shared<Answers>();

  ReportOptions options;
  options.command = c.report_command;
  // "note" is the test's own command; every other name is unknown.
  options.commands = [](const RunningApp&, CommandCall& call) {
    // An unknown name returns false, which the bridge answers with "Command <name> not found", as
    // the third case expects.
    if (call.name != "note") return false;
    call.responder.resolve(R"("noted")");
    return true;
  };
  // The page: its calls delivered on the main thread once the window is up.
  options.setup = [raw, answers, calls = c.calls](const RunningApp&) {
    for (const auto& [name, payload] : calls) {
      CommandCall call;
      call.name = name;
      call.payload = payload;
      // Each responder appends "ok " or "error " and the answer text, so the answers can be
      // compared as plain strings.
      call.responder = CommandResponder(name, [answers](const CommandResponder::Answer& a) {
        std::lock_guard lock(answers->mutex);
        answers->texts.push_back((a.ok ? "ok " : "error ") + a.text);
      });
      // Posting delivers each call on the main thread after the setup hook returns, in the case's
      // order, which the expected answers follow.
      raw->post([raw, call = std::move(call)]() mutable { raw->host()->invoke(std::move(call)); });
    }
    return Status{};
  };
  auto run = run_until_report(Builder(), context_of("<p>page</p>"), std::move(backend),
                              std::move(options));
  ASSERT_TRUE(run.exit.has_value()) << run.exit.error();
  EXPECT_EQ(*run.exit, c.exit);
  EXPECT_EQ(run.report, c.report);
  std::lock_guard lock(answers->mutex);
  EXPECT_EQ(answers->texts, c.answers);
}

// Tracing the third case: "report" is not the report command there, so it reaches
// options.commands, which refuses it, and the bridge answers with an error. "finished" then
// carries json("yes") as the report and is answered null. The second case shows a bytes payload
// turned into the fixed text.
INSTANTIATE_TEST_SUITE_P(Cases, RunUntilReportOnCalls,
                         ::testing::Values(Case{"TheReportEndsTheRunAndIsAnsweredNull",
                                                {{"note", json(1)}, {"report", json{{"done", 2}}}},
                                                "report",
                                                0,
                                                json{{"done", 2}},
                                                {R"(ok "noted")", "ok null"}},
                                           Case{"AReportOfBytesIsNamedAsSuch",
                                                {{"report", Payload(Bytes{1, 2, 3})}},
                                                "report",
                                                0,
                                                json("report without a JSON payload"),
                                                {"ok null"}},
                                           Case{"AnotherReportCommandLeavesReportToTheCommands",
                                                {{"report", json(1)}, {"finished", json("yes")}},
                                                "finished",
                                                0,
                                                json("yes"),
                                                {"error Command report not found", "ok null"}}),
                         [](const auto& param_info) { return param_info.param.name; });

// A plug-in whose setup, which start-up runs before the application's setup
// hook, waits until `released` is ready.
class HeldStartup final : public Plugin {
 public:
  explicit HeldStartup(std::shared_future<void> released) : m_released(std::move(released)) {}
  std::string_view name() const override { return "held"; }
  Status setup(const RunningApp&, const nlohmann::json&) override {
    // Start-up fails instead of hanging if nothing releases it within k_wait_limit.
    if (m_released.wait_for(k_wait_limit) != std::future_status::ready) {
      return fail("start-up was never released");
    }
    return {};
  }
  bool invoke(const RunningApp&, std::string_view, CommandCall&) override { return false; }

 private:
  std::shared_future<void> m_released;
};

// The watchdog may give up before start-up has reached the setup hook, which
// gives the run the handle it ends: it ends the run once it has one.
TEST(RunUntilReport, AWatchdogThatGivesUpDuringStartUpStillEndsTheRun) {
  // Tracing it: a limit of 0 times out at once, and on_stuck sets this promise, which releases
  // HeldStartup. Start-up then reaches the setup hook, which hands over the handle, and the
  // watchdog exits the run.
  auto gave_up = std::make_shared<std::promise<void>>();
  ReportOptions options;
  options.limit = std::chrono::seconds(0);
  options.on_stuck = [gave_up] { gave_up->set_value(); };
  auto run = run_until_report(
      Builder().plugin(std::make_unique<HeldStartup>(gave_up->get_future().share())),
      context_of("<p>silent</p>"), std::make_unique<TestBackend>(), std::move(options));
  ASSERT_TRUE(run.exit.has_value()) << run.exit.error();
  // 3 is the default stuck_exit_code of ReportOptions.
  EXPECT_EQ(*run.exit, 3);
  EXPECT_EQ(run.report, std::nullopt);
}

TEST(RunUntilReport, RefusesABuilderThatCarriesItsOwnHandlers) {
  const struct {
    const char* name;
    Builder (*make)();
  } cases[] = {
      {"setup hook", [] { return Builder().setup([](const RunningApp&) { return Status{}; }); }},
      {"command handler",
       [] {
         return Builder().command_handler([](const RunningApp&, CommandCall&) { return false; });
       }},
  };
  // Each builder carries exactly one of the two handlers, and either one alone is enough to have
  // the run refused without being started.
  for (const auto& c : cases) {
    auto run = run_until_report(c.make(), context_of(""), std::make_unique<TestBackend>());
    ASSERT_FALSE(run.exit.has_value()) << c.name;
    EXPECT_EQ(run.exit.error().message(),
              "run_until_report: pass the setup hook and the command handler in the options")
        << c.name;
    EXPECT_EQ(run.report, std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace sash::testing
