#include "sash/core/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <system_error>

namespace sash {

namespace detail {

std::string describe_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("task failed: ") + ex.what();
  } catch (...) {
    return "task failed: unknown exception";
  }
}

}  // namespace detail

// ---- SemaphorePermit ----

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    m_sem = std::move(other.m_sem);
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  if (auto sem = std::move(m_sem)) sem->give_back();
}

// ---- Semaphore ----

struct Semaphore::Waiter {
  std::mutex mutex;
  // Set while the waiter is queued; taken by whoever completes it first
  // (a released permit, close(), or cancellation).
  std::move_only_function<void(Result<SemaphorePermit>)> complete;  // guarded by mutex

  bool fire(Result<SemaphorePermit> value) {
    std::move_only_function<void(Result<SemaphorePermit>)> f;
    {
      std::lock_guard lock(mutex);
      if (!complete) return false;
      f = std::move(complete);
    }
    f(std::move(value));
    return true;
  }
};

std::shared_ptr<Semaphore> Semaphore::create(std::size_t permits) {
  return std::shared_ptr<Semaphore>(new Semaphore(permits));
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(m_mutex);
  if (m_closed || m_available == 0 || !m_waiters.empty()) return std::nullopt;
  --m_available;
  return SemaphorePermit(shared_from_this());
}

Task<Result<SemaphorePermit>> Semaphore::acquire() {
  // Not a coroutine: the initiation's awaitable is returned as it is, which
  // keeps g++ 12 away from temporaries inside co_await expressions.
  auto self = shared_from_this();
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result<SemaphorePermit>)>(
      [self](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<Waiter>();
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        waiter->complete = [h = std::move(handler),
                            work = std::move(work)](Result<SemaphorePermit> r) mutable {
          detail::complete_on_associated(std::move(h), std::move(r));
        };
        if (slot.is_connected()) {
          std::weak_ptr<Waiter> weak = waiter;
          slot.assign([self, weak](asio::cancellation_type) {
            if (auto w = weak.lock()) self->cancel(w);
          });
        }
        self->enqueue(std::move(waiter));
      },
      asio::use_awaitable);
}

void Semaphore::enqueue(std::shared_ptr<Waiter> waiter) {
  std::unique_lock lock(m_mutex);
  if (m_closed) {
    lock.unlock();
    waiter->fire(fail(std::string(k_semaphore_closed)));
    return;
  }
  if (m_available > 0 && m_waiters.empty()) {
    --m_available;
    lock.unlock();
    waiter->fire(SemaphorePermit(shared_from_this()));
    return;
  }
  m_waiters.push_back(std::move(waiter));
}

void Semaphore::cancel(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(m_mutex);
    auto it = std::find(m_waiters.begin(), m_waiters.end(), waiter);
    if (it == m_waiters.end()) return;  // already served
    m_waiters.erase(it);
  }
  waiter->fire(fail("operation cancelled"));
}

void Semaphore::give_back() noexcept {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(m_mutex);
    if (m_waiters.empty() || m_closed) {
      ++m_available;
      return;
    }
    next = std::move(m_waiters.front());
    m_waiters.pop_front();
  }
  // The permit passes straight to the next waiter; it never becomes free.
  next->fire(SemaphorePermit(shared_from_this()));
}

void Semaphore::close() {
  std::deque<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    waiters.swap(m_waiters);
  }
  for (auto& w : waiters) w->fire(fail(std::string(k_semaphore_closed)));
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(m_mutex);
  return m_closed;
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(m_mutex);
  return m_available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(m_mutex);
  return m_waiters.size();
}

// ---- AsyncLock ----

std::shared_ptr<AsyncLock> AsyncLock::create() {
  return std::shared_ptr<AsyncLock>(new AsyncLock());
}

Task<LockGuard> AsyncLock::lock() {
  auto permit = co_await m_sem->acquire();
  // The lock's semaphore is never closed, so a wait only fails by
  // cancellation; that unwinds the waiting task.
  if (!permit) throw std::runtime_error(permit.error());
  co_return LockGuard(std::move(*permit));
}

std::optional<LockGuard> AsyncLock::try_lock() {
  auto permit = m_sem->try_acquire();
  if (!permit) return std::nullopt;
  return LockGuard(std::move(*permit));
}

// ---- BlockingPool ----

namespace {

// Starts `count` threads named `name`, each running `io`. When one cannot
// start, `io` is stopped and the started ones are joined before the
// std::system_error goes on: a joinable std::thread left behind would end
// the process.
std::vector<std::thread> start_threads(unsigned count, const char* name, asio::io_context& io) {
  std::vector<std::thread> threads;
  try {
    threads.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      threads.emplace_back([name, &io] {
        detail::name_this_thread(name);
        io.run();
      });
    }
  } catch (...) {
    io.stop();
    for (auto& t : threads) t.join();
    throw;
  }
  return threads;
}

}  // namespace

BlockingPool::BlockingPool(unsigned threads)
    : m_pool(std::make_unique<asio::io_context>()), m_work(asio::make_work_guard(*m_pool)) {
  m_threads = start_threads(threads, "sash-blocking", *m_pool);
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() {
  std::unique_ptr<asio::io_context> pool;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_mutex);
    pool = std::move(m_pool);
    threads = std::move(m_threads);
    m_work.reset();
  }
  if (!pool) return;
  pool->stop();
  for (auto& t : threads) t.join();
  // Destroying the context drops the jobs that never ran; each reports
  // "background task failed" to its waiting task.
  pool.reset();
}

void detail::name_this_thread(const char* name) noexcept {
#if defined(__linux__)
  ::pthread_setname_np(::pthread_self(), name);
#else
  (void)name;
#endif
}

// ---- Runtime ----

Runtime::Runtime(Options options)
    : m_io(std::make_unique<asio::io_context>()),
      m_work(asio::make_work_guard(*m_io)),
      m_blocking(options.blocking_threads ? options.blocking_threads : 4u) {
  unsigned workers = options.worker_threads ? options.worker_threads : 2u;
  try {
    m_threads = start_threads(workers, "sash-worker", *m_io);
  } catch (...) {
    m_blocking.shutdown();
    throw;
  }
}

Result<std::unique_ptr<Runtime>> Runtime::create(Options options) {
  try {
    return std::make_unique<Runtime>(options);
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the runtime's threads: ") + e.what());
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  std::call_once(m_shutdown_once, [this] {
    m_stopped = true;
    m_blocking.shutdown();
    m_work.reset();
    m_io->stop();
    for (auto& t : m_threads) {
      if (t.joinable()) t.join();
    }
    // Destroying the context destroys the suspended tasks still queued in
    // it, and with them what they hold.
    m_io.reset();
  });
}

void Runtime::spawn(Task<void> task, std::string what) {
  if (m_stopped.load()) return;  // the application has ended: dropped
  asio::co_spawn(*m_io, std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (e) {
      std::fprintf(stderr, "[sash] %s: %s\n", what.c_str(), detail::describe_exception(e).c_str());
    }
  });
}

}  // namespace sash
