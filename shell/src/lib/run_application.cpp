/*
 * Runs the program's start-up in three steps: configure the builder, build the application context
 * on a dedicated thread with a large stack, then run the application. A ThreadStart record carries
 * the work into thread_main and carries any exception back out. build_context_on_thread turns
 * either failure, a thread that could not start or a build that threw, into the end of the
 * process.
 */
#include "shell/src/lib/run_application.h"

#include <pthread.h>

#include <fmt/format.h>
#include <cstdio>
#include <optional>

#include "sash/app/run.h"
#include "sash/plugins/opener.h"
#include "sash/plugins/process.h"
#include "sash/plugins/updater.h"
#include "shell/config/app_context.h"
#include "shell/src/assets/asset_scheme.h"
#include "shell/src/assets/asset_store.h"
#include "shell/src/commands/dispatch.h"

namespace quillmarch {

namespace {

// Lives on the caller's stack for the thread's whole life, since the caller joins before
// returning; the thread writes failure and the caller reads it only after the join.
struct ThreadStart {
  std::function<void()> body;
  const char* name;
  std::exception_ptr failure;
};

// Catches every exception, so none leaves the thread entry; each one is printed with the thread's
// name and kept as an exception_ptr.
void* thread_main(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  // Linux allows 15 characters plus the terminator; "gen-app-context" is exactly 15.
  pthread_setname_np(pthread_self(), start->name);
  try {
    start->body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread '%s' failed: %s\n", start->name, e.what());
    start->failure = std::current_exception();
  } catch (...) {
    std::fprintf(stderr, "thread '%s' failed\n", start->name);
    start->failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace

sash::Result<std::exception_ptr> run_on_thread_with_stack(std::size_t stack_size, const char* name,
                                                          std::function<void()> body) {
  ThreadStart start{std::move(body), name, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // If setting the size fails, rc keeps that error and no thread is created.
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &start);
  // The attribute is destroyed on both paths, once creation has read it.
  pthread_attr_destroy(&attr);
  // rc is the error number returned by the pthread call, not errno.
  if (rc != 0) {
    return sash::fail(
        sash::Error::from_errno(rc).with_context("unable to create thread with 8MiB stack"));
  }
  // Always joins, so start is never read while the thread still runs.
  pthread_join(thread, nullptr);
  // Null when body returned normally.
  return start.failure;
}

sash::AppContext build_context_on_thread(std::function<sash::AppContext()> build) {
  // Stays empty when build throws, because emplace never completes.
  std::optional<sash::AppContext> context;
  auto outcome = run_on_thread_with_stack(k_context_stack_size, "gen-app-context",
                                          [&] { context.emplace(build()); });
  // Only a thread that could not be created reaches fatal_error.
  if (!outcome) sash::fatal_error(outcome.error().message());
  // By now the thread has already printed its own report, so this line always follows it.
  if (*outcome || !context) {
    std::fprintf(stderr, "failed to create the generated application context\n");
    std::fflush(stderr);
    // _Exit runs no atexit handlers or static destructors and flushes no streams, hence the
    // explicit flush.
    std::_Exit(101);
  }
  return std::move(*context);
}

// Plugins register in the order opener, process, updater; the setup hook, scheme and command
// handler are not plugins.
sash::Builder configure_builder() {
  return sash::Builder()
      .plugin(sash::plugins::opener::init())
      .plugin(sash::plugins::process::init())
      .setup(setup_asset_store)
      .serve_scheme("gameassets", handle_asset_request)
      .command_handler(dispatch_command)
      .plugin(sash::plugins::updater::init());
}

void run_application() {
  auto builder = configure_builder();
  // embedded_client_files runs on the calling thread; the mutable lambda moves the files on into
  // build_app_context on the big-stack thread.
  auto context = build_context_on_thread(
      [files = embedded_client_files()]() mutable { return build_app_context(std::move(files)); });
  auto status = sash::run_app(std::move(builder), std::move(context));
  // Any return from run_app is treated as an error.
  sash::fatal_error(fmt::format("error while running the application: {}", status.error()));
}

}  // namespace quillmarch
