#pragma once

// Internals of the runtime (sash/core/runtime.h): the hand-over of a
// completion to its waiter's executor, thread names, and the registry of
// waits still open on an execution context. Nothing outside the runtime
// uses them.

#include <asio.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sash::detail {

// Delivers `value` to a completion handler on the handler's own executor, so
// a waiting coroutine resumes where it was suspended rather than on the
// thread that released it. Deferred: from a worker thread the resumption
// queues behind the current handler on that same thread instead of waking
// another one; from any other thread it is an ordinary post.
template <class Handler, class Value>
void complete_on_associated(Handler handler, Value value) {
  auto ex = asio::get_associated_executor(handler);
  asio::defer(
      ex, [h = std::move(handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
}

// Names the calling thread for debuggers and `top -H` (at most 15
// characters); a no-op where the system has no such call.
void name_this_thread(const char* name) noexcept;

// A suspended task registered with its execution context, so that a context
// destroyed first lets go of the task before anyone can resume it there.
class OpenWait {
 public:
  virtual ~OpenWait() = default;
  // The context is going: takes the resumption out without running it. The
  // caller destroys it, with no lock held.
  virtual std::move_only_function<void()> cut_off() = 0;
};

// The waits still open on one execution context. Shared, so that a wait
// ending on another thread while the context goes never reaches a registry
// that is gone.
class OpenWaits {
 public:
  // False once the context is going (nothing registered).
  bool add(OpenWait* wait, std::weak_ptr<OpenWait> weak);
  void remove(OpenWait* wait);
  std::vector<std::weak_ptr<OpenWait>> close();

 private:
  std::mutex m_mutex;
  std::unordered_map<OpenWait*, std::weak_ptr<OpenWait>> m_open;  // guarded by m_mutex
  bool m_closed = false;                                          // guarded by m_mutex
};

// The registry of `context`, made on first use.
std::shared_ptr<OpenWaits> open_waits(asio::execution_context& context);

// What the completers of one wait share. Destroyed with the last completer;
// a wait not yet completed then gets the abandonment value.
template <class T>
class CompletionState final : public OpenWait {
 public:
  CompletionState(std::move_only_function<void(T)> resume, T (*abandoned)())
      : m_resume(std::move(resume)), m_abandoned(abandoned) {}
  ~CompletionState() override {
    if (has_resumption()) complete(m_abandoned());
  }
  CompletionState(const CompletionState&) = delete;
  CompletionState& operator=(const CompletionState&) = delete;

  bool attach(std::shared_ptr<OpenWaits> registry, const std::shared_ptr<CompletionState>& self) {
    std::lock_guard lock(m_mutex);
    if (!registry->add(this, self)) return false;
    m_registry = std::move(registry);
    return true;
  }

  bool complete(T value) {
    std::lock_guard lock(m_mutex);
    if (!m_resume) return false;
    auto resume = std::move(m_resume);
    // Queued under the lock, so that a context going waits for it.
    resume(std::move(value));
    if (m_registry) m_registry->remove(this);
    m_registry.reset();
    return true;
  }

  bool has_resumption() {
    std::lock_guard lock(m_mutex);
    return static_cast<bool>(m_resume);
  }

  std::move_only_function<void()> cut_off() override {
    std::lock_guard lock(m_mutex);
    m_registry.reset();
    return [r = std::move(m_resume)] {};
  }

 private:
  std::mutex m_mutex;
  std::move_only_function<void(T)> m_resume;  // guarded by m_mutex; empty once used or cut off
  std::shared_ptr<OpenWaits> m_registry;      // guarded by m_mutex
  T (*m_abandoned)();
};

}  // namespace sash::detail
