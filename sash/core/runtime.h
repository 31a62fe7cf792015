#pragma once

// The asynchronous runtime: worker threads running C++20 coroutine tasks on
// one asio io_context, a blocking pool on threads of its own, and the
// primitives tasks wait on (counting semaphore, one-holder lock, join
// handles), all built on one wait completed once (await_completion).
// Waiting always suspends a task and never blocks a thread.
//
// The g++ 12 co_await rule. In a coroutine, g++ 12 destroys two kinds of
// temporary twice when they are created in the same full-expression as a
// co_await: the closure of a capturing lambda, and an aggregate initialised
// with braces (`Agg{p}`, `Agg{.p = p}`, a bare `{p}` for an aggregate
// parameter, by value or bound to a const reference). Where they sit in the
// full-expression does not matter: an argument of the awaited call, of a
// call that makes the awaitable (async_initiate, co_spawn), or beside the
// co_await; `co_await pool.run([p] {...})` releases `p` twice. So such an
// object is a named local first, moved in:
// `auto job = [p] {...}; auto r = co_await pool.run(std::move(job));`.
// Safe as they are: the awaitable itself as a temporary, arguments copied or
// moved from named objects, results of calls, objects made by a constructor
// (`std::string(n, 'x')`, `Holder{p}` with a user-declared constructor),
// lambdas without captures, and `co_return co_await f(...)` whose arguments
// are safe. co_await_rule_test shows both sides under AddressSanitizer.
// scripts/lint flags capturing lambdas and every braced temporary in a
// co_await's full-expression (it cannot tell aggregates apart).

#include <asio.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sash/base/result.h"
#include "sash/core/runtime_detail.h"

namespace sash {

template <class T = void>
using Task = asio::awaitable<T>;

inline constexpr std::string_view k_semaphore_closed = "semaphore closed";
inline constexpr std::string_view k_background_task_failed = "background task failed";
inline constexpr std::string_view k_runtime_shut_down = "the runtime has shut down";

// The completing side of one wait made by await_completion. Completes it
// once, from any thread; the waiting task resumes on its own executor.
// Copies share the one wait. When the last copy goes without completing,
// the task gets the wait's abandonment value instead of waiting forever.
// When the task's execution context is destroyed first, the task goes with
// it and completing does nothing.
template <class T>
class Completer {
 public:
  Completer() = default;
  // Made by await_completion.
  explicit Completer(std::shared_ptr<detail::CompletionState<T>> state)
      : m_state(std::move(state)) {}
  // True when this call completed the wait; false when it was done already
  // (or this completer is empty).
  bool complete(T value) const { return m_state && m_state->complete(std::move(value)); }
  explicit operator bool() const noexcept { return m_state != nullptr; }
  friend bool operator==(const Completer&, const Completer&) = default;

 private:
  std::shared_ptr<detail::CompletionState<T>> m_state;
};

// No cancellation hook: a cancelled wait goes on waiting.
struct NotCancellable {};

// Suspends the calling task until the Completer handed to `start` completes.
// `start(Completer<T>)` runs once the wait is in place, so whatever it sets
// going may complete at once, on any thread. `abandoned()` makes what the
// task gets when every completer is gone uncompleted. `on_cancel(Completer<T>)`
// runs when the task's cancellation slot fires, on the thread that fires it;
// it usually completes the wait with a failure.
template <class T, class Start, class Cancel = NotCancellable>
Task<T> await_completion(Start start, T (*abandoned)(), Cancel on_cancel = {}) {
  auto initiation = [start = std::move(start), abandoned,
                     on_cancel = std::move(on_cancel)](auto handler) mutable {
    using State = detail::CompletionState<T>;
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto registry = detail::open_waits(asio::query(ex, asio::execution::context));
    auto work = asio::make_work_guard(ex);
    auto state = std::make_shared<State>(
        [h = std::move(handler), work = std::move(work)](T value) mutable {
          detail::complete_on_associated(std::move(h), std::move(value));
        },
        abandoned);
    if (!state->attach(std::move(registry), state)) {
      state->cut_off();  // the context is going: the task goes with it
      return;
    }
    if constexpr (!std::is_same_v<Cancel, NotCancellable>) {
      if (slot.is_connected()) {
        std::weak_ptr<State> weak = state;
        slot.assign([weak, c = std::move(on_cancel)](asio::cancellation_type) mutable {
          if (auto s = weak.lock()) c(Completer<T>(std::move(s)));
        });
      }
    }
    std::move(start)(Completer<T>(std::move(state)));
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(std::move(initiation),
                                                                      asio::use_awaitable);
}

class Semaphore;

// One owned permit of a Semaphore. Move-only; gives the permit back when
// destroyed, whichever task or thread holds it then.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept : m_sem(std::move(other.m_sem)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  // Gives the permit back now; later calls and the destructor do nothing.
  void release() noexcept;
  bool holds() const noexcept { return m_sem != nullptr; }

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<Semaphore> sem) : m_sem(std::move(sem)) {}
  std::shared_ptr<Semaphore> m_sem;
};

// Counting semaphore for tasks. Waiters are served in arrival order. Closing
// fails every present and future waiter with ErrorCode::closed (text
// k_semaphore_closed); permits
// already held stay valid. Thread-safe; always held through shared_ptr.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  static std::shared_ptr<Semaphore> create(std::size_t permits);

  // Suspends the calling task until a permit is free. Fails with
  // ErrorCode::closed (k_semaphore_closed) once the semaphore is closed.
  // Supports asio per-operation cancellation: a cancelled wait leaves the
  // queue and fails with ErrorCode::cancelled ("operation cancelled").
  Task<Result<SemaphorePermit>> acquire();

  // Takes a permit if one is free right now.
  std::optional<SemaphorePermit> try_acquire();

  void close();
  bool is_closed() const;
  std::size_t available_permits() const;
  std::size_t waiting() const;

 private:
  using Waiter = Completer<Result<SemaphorePermit>>;
  explicit Semaphore(std::size_t permits) : m_available(permits) {}
  friend class SemaphorePermit;
  void give_back() noexcept;
  void enqueue(Waiter waiter);
  void cancel(const Waiter& waiter);

  mutable std::mutex m_mutex;
  std::size_t m_available;       // guarded by m_mutex
  bool m_closed = false;         // guarded by m_mutex
  std::deque<Waiter> m_waiters;  // guarded by m_mutex
};

// Guard of an AsyncLock; move-only, can travel from task to task, and
// releases the lock when destroyed however its holder ends.
class LockGuard {
 public:
  LockGuard() = default;
  explicit LockGuard(SemaphorePermit permit) : m_permit(std::move(permit)) {}
  void unlock() noexcept { m_permit.release(); }
  bool owns_lock() const noexcept { return m_permit.holds(); }

 private:
  SemaphorePermit m_permit;
};

// An asynchronous lock with one holder at a time (a one-permit semaphore).
class AsyncLock {
 public:
  static std::shared_ptr<AsyncLock> create();
  Task<LockGuard> lock();
  std::optional<LockGuard> try_lock();
  bool is_locked() const { return m_sem->available_permits() == 0; }
  // Tasks suspended in lock() right now.
  std::size_t waiting() const { return m_sem->waiting(); }

 private:
  AsyncLock() : m_sem(Semaphore::create(1)) {}
  std::shared_ptr<Semaphore> m_sem;
};

// A thread pool for blocking work (file reads, writes and removals). A task
// awaits a job without holding a worker thread. A job that throws, or that
// is dropped because the pool shut down before it ran, yields
// k_background_task_failed.
class BlockingPool {
 public:
  // Starts `threads` threads. Throws std::system_error when one cannot
  // start, after stopping and joining those that did.
  explicit BlockingPool(unsigned threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F, class R = std::invoke_result_t<F&>>
  Task<Result<R>> run(F job);

  // Runs `job` with nobody awaiting it. A job that throws is passed over;
  // after shutdown the job is destroyed without running, so whatever it
  // must signal belongs in its destructor too.
  template <class F>
  void post(F job);

  // Stops accepting work; jobs not yet started are dropped (their awaiting
  // tasks get k_background_task_failed). Joins the threads.
  void shutdown();

 private:
  std::mutex m_mutex;
  // Our own threads run the context, so that one failing to start can stop
  // the others (asio's thread_pool would wait for them forever).
  std::unique_ptr<asio::io_context> m_pool;  // guarded by m_mutex; null after shutdown
  asio::executor_work_guard<asio::io_context::executor_type> m_work;  // guarded by m_mutex
  std::vector<std::thread> m_threads;                                 // guarded by m_mutex
};

// Result of a task started with Runtime::spawn_joinable. Any number of tasks
// may await it; each gets a copy of the outcome.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  // Completes when the task has ended: its value, or an error text when it
  // ended by an exception.
  Task<Result<T>> join() const;
  bool finished() const;

  struct State;  // internal
  explicit JoinHandle(std::shared_ptr<State> state) : m_state(std::move(state)) {}

 private:
  std::shared_ptr<State> m_state;
};

// Worker threads plus the blocking pool. Construction starts the threads;
// destruction stops them and joins. Thread-safe.
class Runtime {
 public:
  struct Options {
    // 0 picks the default. Tasks only glue I/O together, so a few threads
    // serve them; each idle thread more costs a wake-up per handed-over job.
    unsigned worker_threads = 0;    // default 2
    unsigned blocking_threads = 0;  // default 4
  };
  Runtime() : Runtime(Options{}) {}
  // Throws std::system_error when a thread cannot start, after stopping and
  // joining the ones that did.
  explicit Runtime(Options options);

  // As the constructor, with a thread that cannot start reported as
  // "cannot start the runtime's threads: {system's text}".
  static Result<std::unique_ptr<Runtime>> create(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Valid until shutdown().
  asio::any_io_executor executor() noexcept { return m_io->get_executor(); }
  BlockingPool& blocking_pool() noexcept { return m_blocking; }

  // Starts a detached task. An exception that escapes it is caught here and
  // reported as one line on standard error naming `what`.
  void spawn(Task<void> task, std::string what = "task");

  template <class T>
  JoinHandle<T> spawn_joinable(Task<T> task);

  // Stops the workers and the blocking pool, joins their threads and
  // destroys the tasks that never finished. Idempotent; called by the
  // destructor. Tasks spawned afterwards are dropped.
  void shutdown();
  bool is_shut_down() const noexcept { return m_stopped.load(); }

 private:
  std::unique_ptr<asio::io_context> m_io;
  asio::executor_work_guard<asio::io_context::executor_type> m_work;
  std::atomic<bool> m_stopped{false};
  BlockingPool m_blocking;
  std::vector<std::thread> m_threads;
  std::once_flag m_shutdown_once;
};

// ---- implementation of the templates ----

namespace detail {

// One-shot result slot shared between a producer and any number of awaiting
// tasks.
template <class T>
class SharedOutcome {
 public:
  void set(Result<T> value) {
    std::vector<Completer<Result<T>>> waiters;
    {
      std::lock_guard lock(m_mutex);
      if (m_value) return;
      m_value = std::move(value);
      waiters.swap(m_waiters);
    }
    for (auto& w : waiters) w.complete(*m_value);
  }

  // The outcome, once set; `self` keeps the slot alive while a task waits.
  // A task that ends without an outcome (its runtime shut down) lets its
  // waiters go with k_runtime_shut_down.
  static Task<Result<T>> wait(std::shared_ptr<SharedOutcome> self) {
    auto start = [self = std::move(self)](Completer<Result<T>> done) {
      std::unique_lock lock(self->m_mutex);
      if (!self->m_value) {
        self->m_waiters.push_back(std::move(done));
        return;
      }
      auto copy = *self->m_value;
      lock.unlock();
      done.complete(std::move(copy));
    };
    return await_completion<Result<T>>(
        std::move(start), []() -> Result<T> { return fail(std::string(k_runtime_shut_down)); });
  }

  bool ready() const {
    std::lock_guard lock(m_mutex);
    return m_value.has_value();
  }

 private:
  mutable std::mutex m_mutex;
  std::optional<Result<T>> m_value;             // guarded by m_mutex
  std::vector<Completer<Result<T>>> m_waiters;  // guarded by m_mutex
};

std::string describe_exception(const std::exception_ptr& e);

// A named function, not a lambda: g++ 12 fails to compile (with -g) a
// captureless lambda turned into a function pointer inside a coroutine.
template <class R>
Result<R> background_task_failed() {
  return fail(std::string(k_background_task_failed));
}

}  // namespace detail

template <class T>
struct JoinHandle<T>::State : detail::SharedOutcome<T> {};

template <class T>
Task<Result<T>> JoinHandle<T>::join() const {
  if (!m_state) {
    auto empty = std::make_shared<typename JoinHandle<T>::State>();
    empty->set(fail("task handle is empty"));
    return detail::SharedOutcome<T>::wait(std::move(empty));
  }
  return detail::SharedOutcome<T>::wait(m_state);
}

template <class T>
bool JoinHandle<T>::finished() const {
  return m_state && m_state->ready();
}

template <class T>
JoinHandle<T> Runtime::spawn_joinable(Task<T> task) {
  auto state = std::make_shared<typename JoinHandle<T>::State>();
  if (m_stopped.load()) {
    state->set(fail(std::string(k_runtime_shut_down)));
    return JoinHandle<T>(std::move(state));
  }
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(*m_io, std::move(task), [state](const std::exception_ptr& e) {
      if (e)
        state->set(fail(detail::describe_exception(e)));
      else
        state->set(Result<void>{});
    });
  } else {
    asio::co_spawn(*m_io, std::move(task), [state](const std::exception_ptr& e, T value) {
      if (e)
        state->set(fail(detail::describe_exception(e)));
      else
        state->set(Result<T>(std::move(value)));
    });
  }
  return JoinHandle<T>(std::move(state));
}

template <class F, class R>
Task<Result<R>> BlockingPool::run(F job) {
  // Capturing lambdas: named locals (the g++ 12 rule).
  auto start = [this, &job](Completer<Result<R>> done) {
    std::lock_guard lock(m_mutex);
    // Shut down: `done` goes unused and the task gets the failure text.
    if (!m_pool) return;
    asio::post(*m_pool, [done = std::move(done), f = std::move(job)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          done.complete(Result<void>{});
        } else {
          done.complete(Result<R>(f()));
        }
      } catch (...) {
        done.complete(fail(std::string(k_background_task_failed)));
      }
    });
  };
  // A job dropped unrun (pool shut down) drops `done` with it.
  auto operation =
      await_completion<Result<R>>(std::move(start), &detail::background_task_failed<R>);
  auto result = co_await std::move(operation);
  co_return result;
}

template <class F>
void BlockingPool::post(F job) {
  std::lock_guard lock(m_mutex);
  if (!m_pool) return;  // `job` is destroyed on the way out
  asio::post(*m_pool, [f = std::move(job)]() mutable {
    try {
      f();
    } catch (...) {
    }
  });
}

}  // namespace sash
