/*
 * Drives the process plug-in through a TestApp whose authority grants `exit` and `restart` to
 * window "main", then reads the outcome from the app's exit wait and from a recording launcher.
 * Started stands in for the launcher: it logs each program and argument vector and answers with a
 * preset status, so restart is checked without starting anything. One test keeps the default
 * launcher to see a real start fail. Tests that leave the app running end it themselves with stop
 * and check the code stop returns.
 */
#include "sash/plugins/process.h"

#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>
#include "sash/plugins/plugin_commands.h"
#include "sash/plugins/self_replace.h"
#include "sash/plugins/testing/plugin_test_support.h"
#include "sash/testing/test_backend.h"

namespace sash::plugins::process {
namespace {

using sash::plugins::testing::context_granting;
using sash::testing::TestApp;

// Records every launch the plug-in asks for and answers each with `next`; a test sets `next` to a
// failure to see how restart reacts when the program cannot start.
struct Started {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::vector<std::string>>> runs;
  Status next = {};
  // The launcher captures `this`, so a Started must outlive the app holding its launcher; each
  // test declares it before the app, so the app is destroyed first.
  Launcher launcher() {
    return [this](const std::string& program, const std::vector<std::string>& argv) -> Status {
      // Appending under the mutex keeps each recorded run whole whichever thread calls the
      // launcher.
      std::lock_guard lock(mutex);
      runs.emplace_back(program, argv);
      return next;
    };
  }
};

// EXPECT rather than ASSERT so the app is still returned, and the test goes on, when startup
// reports an error.
std::unique_ptr<TestApp> start_app(Options options) {
  auto app = TestApp::start(Builder().plugin(init(std::move(options))),
                            context_granting({"plugin:process|exit", "plugin:process|restart"}));
  EXPECT_FALSE(app->startup_error());
  return app;
}

TEST(Exit, EndsTheApplicationWithTheGivenCode) {
  // An empty object and a null `code` both end with 0, as an absent code does; -1 shows a negative
  // code is passed on unchanged.
  const std::pair<nlohmann::json, int> cases[] = {{nlohmann::json::object(), 0},
                                                  {{{"code", 7}}, 7},
                                                  {{{"code", nullptr}}, 0},
                                                  {{{"code", -1}}, -1}};
  for (const auto& [args, code] : cases) {
    // A fresh app for each case, since every successful exit ends the one it was sent to.
    auto app = start_app({});
    auto answer = app->invoke("plugin:process|exit", args);
    EXPECT_TRUE(answer.ok) << answer.text;
    // The outer level must be set for the app to have ended within the wait; the inner level must
    // hold the exit code compared below.
    auto ended = app->wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(ended) << args.dump();
    ASSERT_TRUE(*ended);
    EXPECT_EQ(**ended, code) << args.dump();
  }
}

TEST(Exit, ABadCodeIsRefusedAndTheApplicationGoesOn) {
  auto app = start_app({});
  // A numeric string, a fraction, 2^40 (past 32 bits) and a boolean must each be refused with the
  // same message shape, naming the rejected JSON value.
  for (const nlohmann::json& code : {nlohmann::json("3"), nlohmann::json(1.5),
                                     nlohmann::json(std::int64_t{1} << 40), nlohmann::json(true)}) {
    auto answer = app->invoke("plugin:process|exit", nlohmann::json{{"code", code}});
    EXPECT_FALSE(answer.ok) << code.dump();
    EXPECT_EQ(answer.text, "invalid args `code` for command `exit`: invalid value: " + code.dump() +
                               ", expected a 32-bit integer");
  }
  // A zero wait only checks that no exit is pending; stop(0) then ends the app and must report the
  // code it was given.
  EXPECT_FALSE(app->wait_exit(std::chrono::milliseconds(0)));
  EXPECT_EQ(app->stop(0).value(), 0);
}

TEST(Restart, StartsTheProgramAgainWithItsArgumentsThenExits) {
  Started started;
  Options options;
  options.program = "/opt/quillmarch/quillmarch";
  // The argument holding a space and a semicolon must reach the launcher as one unchanged element,
  // since the vector is handed over whole, not as a command line.
  options.arguments = std::vector<std::string>{"quillmarch", "--flag", "a b;c"};
  options.launcher = started.launcher();
  auto app = start_app(std::move(options));
  auto answer = app->invoke("plugin:process|restart");
  EXPECT_TRUE(answer.ok) << answer.text;
  auto ended = app->wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(**ended, 0);
  // Exactly one launch: restart must not retry, and the app then ends with 0.
  ASSERT_EQ(started.runs.size(), 1u);
  EXPECT_EQ(started.runs[0].first, "/opt/quillmarch/quillmarch");
  EXPECT_EQ(started.runs[0].second, (std::vector<std::string>{"quillmarch", "--flag", "a b;c"}));
}

TEST(Restart, DefaultsAreThisProgramsFileAndArguments) {
  Started started;
  Options options;
  options.launcher = started.launcher();
  auto app = start_app(std::move(options));
  EXPECT_TRUE(app->invoke("plugin:process|restart").ok);
  ASSERT_TRUE(app->wait_exit(std::chrono::seconds(10)));
  ASSERT_EQ(started.runs.size(), 1u);
  // The file path itself, not /proc/self/exe, which would name the old
  // image after an update replaced the file.
  EXPECT_EQ(started.runs[0].first, running_executable_path()->string());
  // With no arguments given, the plug-in must pass this process's own vector, so both sides read
  // the same source.
  EXPECT_EQ(started.runs[0].second, *own_arguments());
  // Guards against both sides being empty, which would make the comparison above pass vacuously.
  EXPECT_FALSE(started.runs[0].second.empty());
}

TEST(Restart, AFailedStartLeavesThisInstanceRunning) {
  Started started;
  // The launcher's failure text must come back prefixed with "cannot restart: " and the app must
  // not end.
  started.next = fail("cannot start /x: No such file or directory");
  Options options;
  options.program = "/x";
  options.launcher = started.launcher();
  auto app = start_app(std::move(options));
  auto answer = app->invoke("plugin:process|restart");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "cannot restart: cannot start /x: No such file or directory");
  EXPECT_FALSE(app->wait_exit(std::chrono::milliseconds(0)));
  // Stop returns the code passed to it, showing the app was still running after the failed
  // restart.
  EXPECT_EQ(app->stop(3).value(), 3);
}

// No launcher given, so spawn_detached runs and the system rejects the missing file; only the
// prefix is compared because the system's reason text follows it.
TEST(Restart, TheRealLauncherReportsAProgramThatCannotStart) {
  Options options;
  options.program = "/nonexistent/quillmarch";
  auto app = start_app(std::move(options));
  auto answer = app->invoke("plugin:process|restart");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.text.find("cannot restart: cannot start /nonexistent/quillmarch"),
            std::string::npos)
      << answer.text;
  EXPECT_EQ(app->stop(0).value(), 0);
}

TEST(Process, EveryListedCommandIsHandled) {
  Started started;
  // Failing launches keep `restart` from ending the app, so every command can be sent to one
  // instance in turn.
  started.next = fail("not now");
  Options options;
  options.launcher = started.launcher();
  auto app = start_app(std::move(options));
  for (auto command : k_process_commands) {
    if (command == "exit") continue;  // would end the app; covered above
    auto answer = app->invoke(fmt::format("plugin:process|{}", command));
    // Any answer, success or refusal, is accepted; only a "not found" would show a listed command
    // with no handler.
    EXPECT_EQ(answer.text.find("not found"), std::string::npos) << command;
  }
  EXPECT_EQ(app->stop(0).value(), 0);
}

}  // namespace
}  // namespace sash::plugins::process
