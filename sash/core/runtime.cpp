#include "sash/core/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include "sash/base/log.h"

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

bool OpenWaits::add(OpenWait* wait, std::weak_ptr<OpenWait> weak) {
  std::lock_guard lock(m_mutex);
  if (m_closed) return false;
  m_open.emplace(wait, std::move(weak));
  return true;
}

void OpenWaits::remove(OpenWait* wait) {
  std::lock_guard lock(m_mutex);
  m_open.erase(wait);
}

std::vector<std::weak_ptr<OpenWait>> OpenWaits::close() {
  std::lock_guard lock(m_mutex);
  m_closed = true;
  std::vector<std::weak_ptr<OpenWait>> open;
  open.reserve(m_open.size());
  for (auto& [_, weak] : m_open) open.push_back(std::move(weak));
  m_open.clear();
  return open;
}

namespace {

// Lets go of the tasks still waiting when their context is destroyed, while
// the context can still take what their destruction posts.
class OpenWaitsService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit OpenWaitsService(asio::execution_context& context)
      : asio::execution_context::service(context) {}
  std::shared_ptr<OpenWaits> registry() const { return m_registry; }

 private:
  void shutdown() override {
    // First every wait is cut off, then the tasks are destroyed: destroying
    // one may end what another thread completes through.
    std::vector<std::move_only_function<void()>> dropped;
    for (auto& weak : m_registry->close()) {
      if (auto wait = weak.lock()) dropped.push_back(wait->cut_off());
    }
    dropped.clear();
  }

  std::shared_ptr<OpenWaits> m_registry = std::make_shared<OpenWaits>();
};

}  // namespace

std::shared_ptr<OpenWaits> open_waits(asio::execution_context& context) {
  return asio::use_service<OpenWaitsService>(context).registry();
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

namespace {

Error semaphore_closed() { return Error(ErrorCode::closed, std::string(k_semaphore_closed)); }

}  // namespace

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
  auto self = shared_from_this();
  auto start = [self](Waiter waiter) { self->enqueue(std::move(waiter)); };
  auto on_cancel = [self](const Waiter& waiter) { self->cancel(waiter); };
  // A semaphore destroyed with tasks queued lets them go as if closed.
  return await_completion<Result<SemaphorePermit>>(
      std::move(start), []() -> Result<SemaphorePermit> { return fail(semaphore_closed()); },
      std::move(on_cancel));
}

void Semaphore::enqueue(Waiter waiter) {
  std::unique_lock lock(m_mutex);
  if (m_closed) {
    lock.unlock();
    waiter.complete(fail(semaphore_closed()));
    return;
  }
  if (m_available > 0 && m_waiters.empty()) {
    --m_available;
    lock.unlock();
    waiter.complete(SemaphorePermit(shared_from_this()));
    return;
  }
  m_waiters.push_back(std::move(waiter));
}

void Semaphore::cancel(const Waiter& waiter) {
  {
    std::lock_guard lock(m_mutex);
    auto it = std::find(m_waiters.begin(), m_waiters.end(), waiter);
    if (it == m_waiters.end()) return;  // already served
    m_waiters.erase(it);
  }
  waiter.complete(fail(Error(ErrorCode::cancelled, "operation cancelled")));
}

void Semaphore::give_back() noexcept {
  Waiter next;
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
  // A waiter whose context has gone does not take it: the permit, dropped
  // unused, comes back here for the one after.
  next.complete(SemaphorePermit(shared_from_this()));
}

void Semaphore::close() {
  std::deque<Waiter> waiters;
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    waiters.swap(m_waiters);
  }
  for (auto& w : waiters) w.complete(fail(semaphore_closed()));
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
  if (!permit) throw std::runtime_error(permit.error().message());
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
    return fail(
        Error::from_error_code(e.code()).with_context("cannot start the runtime's threads"));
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
  asio::co_spawn(*m_io, std::move(task), [what = std::move(what)](const std::exception_ptr& e) {
    if (e) {
      log_line("sash", fmt::format("{}: {}", what, detail::describe_exception(e)));
    }
  });
}

}  // namespace sash
