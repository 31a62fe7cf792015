#pragma once

#include <cstddef>
#include <exception>
#include <functional>

#include "sash/base/result.h"
#include "sash/core/app.h"

namespace quillmarch {

inline constexpr std::size_t k_context_stack_size =
    std::size_t{8} * 1024 * 1024;  // 8,388,608 bytes

// The whole start-up: configures the builder (opener, process, the store's
// setup hook, the "gameassets" scheme, the command handler, updater), builds
// the context on a thread with an 8 MiB stack and runs the application.
// Never returns: the process ends with the application's exit code, or 101
// after a failed start-up.
[[noreturn]] void run_application();

// The configured builder of run_application, without running it.
sash::Builder configure_builder();

// Runs `body` on a new thread named `name` whose stack is exactly
// `stack_size` bytes, and waits for it. Fails with "unable to create thread
// with 8MiB stack: {system error}" when the thread cannot be started. An
// exception that ends `body` is reported on standard error by the thread and
// returned to the caller.
sash::Result<std::exception_ptr> run_on_thread_with_stack(std::size_t stack_size, const char* name,
                                                          std::function<void()> body);

// Builds the application context on the context thread; ends the process
// with 101 when that fails.
sash::AppContext build_context_on_thread(std::function<sash::AppContext()> build);

}  // namespace quillmarch
