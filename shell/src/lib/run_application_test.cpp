/*
 * Tests the start-up helpers. Thread tests check the real stack size, the thread name and how
 * exceptions come back. Death tests check that a failed context build or a runtime that cannot
 * start its threads ends the process with 101. Another test checks how the builder is put
 * together.
 */
#include "shell/src/lib/run_application.h"

#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "sash/testing/builder_contents.h"
#include "sash/testing/unstartable_threads.h"

namespace quillmarch {
namespace {

TEST(RunApplication, ContextThreadHasAnExactEightMebibyteStack) {
  std::size_t stack_size = 0;
  std::string name;
  auto outcome = run_on_thread_with_stack(k_context_stack_size, "stack-probe", [&] {
    pthread_attr_t attr;
    // Reads the running thread's own attributes, so the size checked is the one the thread really
    // got.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack_size);
    pthread_attr_destroy(&attr);
    // 16 bytes holds the longest Linux thread name and its terminator.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
  });
  ASSERT_TRUE(outcome) << outcome.error();
  // A null exception_ptr means body finished without throwing.
  EXPECT_FALSE(*outcome);
  // 8 × 1024 × 1024 = 8'388'608.
  EXPECT_EQ(stack_size, 8'388'608u);
  EXPECT_EQ(name, "stack-probe");
}

TEST(RunApplication, AnExceptionInTheThreadIsReturnedToTheCaller) {
  // The throw must not terminate the process; it comes back as a value.
  auto outcome = run_on_thread_with_stack(k_context_stack_size, "thrower",
                                          [] { throw std::runtime_error("context broke"); });
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(*outcome);
  // Rethrowing keeps the original type.
  EXPECT_THROW(std::rethrow_exception(*outcome), std::runtime_error);
}

TEST(RunApplicationDeathTest, AFailedContextBuildEndsTheProcessWith101) {
  // "threadsafe" re-runs the test binary for the child instead of forking a process that may
  // already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The thread's own report comes first, then the one line of the start-up.
  auto reported_in_order = ::testing::Truly([](const std::string& err) {
    auto report = err.find("thread 'gen-app-context' failed: no context today");
    auto line = err.find("failed to create the generated application context\n");
    return report != std::string::npos && line != std::string::npos && report < line;
  });
  // The matcher reads standard error as a whole and checks that the thread's report comes before
  // the start-up's line.
  EXPECT_EXIT(build_context_on_thread(
                  []() -> sash::AppContext { throw std::runtime_error("no context today"); }),
              ::testing::ExitedWithCode(101),
              ::testing::Matcher<const std::string&>(reported_in_order));
}

TEST(RunApplication, BuilderIsConfiguredInTheFixedOrder) {
  auto builder = configure_builder();
  const sash::testing::BuilderContents contents(builder);
  // Only the three plugins show up here, in the order they were added.
  EXPECT_EQ(contents.plugin_names(), (std::vector<std::string>{"opener", "process", "updater"}));
  EXPECT_EQ(contents.scheme_names(), (std::vector<std::string>{"gameassets"}));
  EXPECT_TRUE(contents.has_setup_hook());
  EXPECT_TRUE(contents.has_command_handler());
}

TEST(RunApplicationDeathTest, ARuntimeThreadThatCannotStartEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sash::testing::UnstartableThreads limit;
        if (limit.set()) run_application();
      },
      ::testing::ExitedWithCode(101),
      "error while running the application: cannot start the runtime's threads: ");
}

}  // namespace
}  // namespace quillmarch
