#include "sash/core/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "sash/base/testing/wait.h"
#include "sash/testing/unstartable_threads.h"

namespace sash {
namespace {

using namespace std::chrono_literals;
using testing::get_within;
using testing::wait_until;

// Runs `task` on the runtime and waits for its value on the test thread; a
// task that does not finish fails the test. The promise is shared with the
// task, which may outlive a test that gave up on it.
template <class T>
T block_on(Runtime& rt, Task<T> task) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  rt.spawn([](Task<T> t, std::shared_ptr<std::promise<T>> out) -> Task<void> {
    auto value = co_await std::move(t);
    out->set_value(std::move(value));
  }(std::move(task), p));
  return get_within(std::move(f));
}

Task<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// What a test's tasks refer to is declared before the Runtime, so that a
// test giving up ends the tasks before their referents go.

// ---- await_completion: the four ends of a wait ----

using Strand = asio::strand<asio::any_io_executor>;
using Handout = std::shared_ptr<std::promise<Completer<int>>>;

struct SetOnDestroy {
  explicit SetOnDestroy(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  SetOnDestroy(SetOnDestroy&&) = default;
  std::shared_ptr<std::atomic<bool>> flag;
  ~SetOnDestroy() {
    if (flag) *flag = true;  // not when moved from
  }
};

// What an abandoned wait yields (a function: see background_task_failed).
int abandoned_value() { return -1; }

// Waits once on `strand`, handing the completer out (or, with `now`,
// completing it inside start); yields the value and whether the task
// resumed on its strand.
Task<std::pair<int, bool>> wait_once(Strand strand, Handout out, std::optional<int> now) {
  auto start = [out, now](Completer<int> done) {
    if (now) {
      EXPECT_TRUE(done.complete(*now));
      EXPECT_FALSE(done.complete(*now + 1));  // once only
      return;
    }
    out->set_value(std::move(done));
  };
  auto waiting = await_completion<int>(std::move(start), &abandoned_value);
  int value = co_await std::move(waiting);
  co_return std::make_pair(value, strand.running_in_this_thread());
}

TEST(AwaitCompletion, CompletedBeforeTheTaskSuspends) {
  Runtime rt({2, 2});
  auto strand = asio::make_strand(rt.executor());
  auto result = asio::co_spawn(strand, wait_once(strand, nullptr, 4), asio::use_future);
  EXPECT_EQ(get_within(std::move(result)), std::make_pair(4, true));
}

// A task on a strand of its own runtime, suspended in a wait whose
// completer the test holds.
struct HandedOutWait {
  Runtime rt{Runtime::Options{2, 2}};
  Strand strand = asio::make_strand(rt.executor());
  Handout out = std::make_shared<std::promise<Completer<int>>>();
  std::future<std::pair<int, bool>> result =
      asio::co_spawn(strand, wait_once(strand, out, std::nullopt), asio::use_future);
  Completer<int> done = get_within(out->get_future());
};

TEST(AwaitCompletion, CompletedFromAnotherThreadWhileWaiting) {
  HandedOutWait w;
  EXPECT_EQ(w.result.wait_for(0s), std::future_status::timeout);
  std::thread other([done = w.done] {
    EXPECT_TRUE(done.complete(7));
    EXPECT_FALSE(done.complete(8));
  });
  other.join();
  EXPECT_EQ(get_within(std::move(w.result)), std::make_pair(7, true));
}

TEST(AwaitCompletion, AbandonedWaitGetsTheAbandonmentValue) {
  HandedOutWait w;
  // The wait ends with the last copy, on whichever thread drops it.
  std::thread other([d = w.done]() mutable { d = {}; });
  other.join();
  EXPECT_EQ(w.result.wait_for(0s), std::future_status::timeout);
  w.done = {};
  EXPECT_EQ(get_within(std::move(w.result)), std::make_pair(-1, true));
}

Task<void> wait_guarded(Handout out, [[maybe_unused]] SetOnDestroy guard) {
  auto start = [out](Completer<int> done) { out->set_value(std::move(done)); };
  auto waiting = await_completion<int>(std::move(start), &abandoned_value);
  co_await std::move(waiting);
}

// The runtime goes while two tasks wait. One is completed by a thread at the
// same moment, the other only afterwards: each task goes with its runtime
// (unless resumed before), and neither completing nor dropping a completer
// later reaches the context.
TEST(AwaitCompletion, ARuntimeGoneFirstTakesItsWaitingTasksAlong) {
  auto raced_gone = std::make_shared<std::atomic<bool>>(false);
  auto kept_gone = std::make_shared<std::atomic<bool>>(false);
  auto raced_out = std::make_shared<std::promise<Completer<int>>>();
  auto kept_out = std::make_shared<std::promise<Completer<int>>>();
  auto raced_f = raced_out->get_future();
  auto kept_f = kept_out->get_future();
  std::promise<void> go;
  auto go_f = go.get_future().share();
  std::thread completer;
  Completer<int> kept;
  {
    Runtime rt({2, 2});
    rt.spawn(wait_guarded(raced_out, SetOnDestroy(raced_gone)));
    rt.spawn(wait_guarded(kept_out, SetOnDestroy(kept_gone)));
    auto raced = get_within(std::move(raced_f));
    kept = get_within(std::move(kept_f));
    completer = std::thread([raced, go_f] {
      go_f.wait();
      raced.complete(3);  // before or after the context goes
    });
    go.set_value();
  }
  completer.join();
  EXPECT_TRUE(*raced_gone);
  EXPECT_TRUE(*kept_gone);
  EXPECT_FALSE(kept.complete(5));
  kept = {};
}

TEST(Semaphore, PermitMovesIntoAnotherTaskAndIsGivenBackWhenDropped) {
  std::promise<void> released;
  Runtime rt({2, 2});
  auto sem = Semaphore::create(1);
  auto permit = block_on(rt, sem->acquire());
  ASSERT_TRUE(permit);
  EXPECT_EQ(sem->available_permits(), 0u);

  rt.spawn([](SemaphorePermit p, std::promise<void>& done) -> Task<void> {
    co_await yield_once();
    { SemaphorePermit local = std::move(p); }  // dropped here, on another task
    done.set_value();
  }(std::move(*permit), released));
  get_within(released.get_future());
  EXPECT_EQ(sem->available_permits(), 1u);
}

TEST(Semaphore, WaiterSuspendsUntilAPermitIsReleasedInArrivalOrder) {
  auto sem = Semaphore::create(1);
  auto first = sem->try_acquire();
  ASSERT_TRUE(first);
  std::vector<int> order;
  std::mutex m;
  std::promise<void> a_done, b_done;
  auto waiter = [&](int id, std::promise<void>& done) -> Task<void> {
    {
      auto p = co_await sem->acquire();
      EXPECT_TRUE(p);
      std::lock_guard l(m);
      order.push_back(id);
    }  // the permit goes back here, before the test is told
    done.set_value();
  };
  Runtime rt({2, 2});
  rt.spawn(waiter(1, a_done));
  ASSERT_TRUE(wait_until([&] { return sem->waiting() >= 1; }));
  rt.spawn(waiter(2, b_done));
  ASSERT_TRUE(wait_until([&] { return sem->waiting() >= 2; }));
  first->release();
  get_within(a_done.get_future());
  get_within(b_done.get_future());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(sem->available_permits(), 1u);
}

TEST(Semaphore, CloseFailsPresentAndFutureWaitersButKeepsHeldPermits) {
  std::promise<Result<SemaphorePermit>> waiting;
  Runtime rt({2, 2});
  auto sem = Semaphore::create(1);
  auto held = sem->try_acquire();
  ASSERT_TRUE(held);
  rt.spawn(
      [](std::shared_ptr<Semaphore> s, std::promise<Result<SemaphorePermit>>& out) -> Task<void> {
        auto value = co_await s->acquire();
        out.set_value(std::move(value));
      }(sem, waiting));
  ASSERT_TRUE(wait_until([&] { return sem->waiting() >= 1; }));
  sem->close();
  auto r = get_within(waiting.get_future());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "semaphore closed");
  EXPECT_EQ(r.error().code(), ErrorCode::closed);
  auto later = block_on(rt, sem->acquire());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "semaphore closed");
  EXPECT_EQ(later.error().code(), ErrorCode::closed);
  EXPECT_TRUE(held->holds());
  held->release();  // giving back to a closed semaphore is harmless
}

TEST(Semaphore, CancelledWaitLeavesTheQueue) {
  asio::cancellation_signal signal;
  std::promise<Result<SemaphorePermit>> out;
  Runtime rt({2, 2});
  auto sem = Semaphore::create(1);
  auto held = sem->try_acquire();
  asio::co_spawn(rt.executor(), sem->acquire(),
                 asio::bind_cancellation_slot(
                     signal.slot(), [&](const std::exception_ptr&, Result<SemaphorePermit> r) {
                       out.set_value(std::move(r));
                     }));
  ASSERT_TRUE(wait_until([&] { return sem->waiting() >= 1; }));
  asio::post(rt.executor(), [&] { signal.emit(asio::cancellation_type::all); });
  auto r = get_within(out.get_future());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::cancelled);
  EXPECT_EQ(r.error().message(), "operation cancelled");
  EXPECT_EQ(sem->waiting(), 0u);
  held->release();
  EXPECT_EQ(sem->available_permits(), 1u);
}

TEST(AsyncLock, GuardMovesBetweenTasksAndIsReleasedWhenTheHolderThrows) {
  std::promise<void> failed;
  Runtime rt({2, 2});
  auto lock = AsyncLock::create();
  auto guard = block_on(rt, lock->lock());
  EXPECT_TRUE(lock->is_locked());

  rt.spawn(
      [](LockGuard g, std::promise<void>& done) -> Task<void> {
        co_await yield_once();
        done.set_value();
        (void)g;
        throw std::runtime_error("holder ends abnormally");
      }(std::move(guard), failed),
      "lock holder");
  get_within(failed.get_future());
  // The frame is destroyed after the exception left it; the guard with it.
  wait_until([&] { return !lock->is_locked(); });
  EXPECT_FALSE(lock->is_locked());
  auto again = block_on(rt, lock->lock());
  EXPECT_TRUE(again.owns_lock());
}

TEST(BlockingPool, RunsJobsOffTheWorkersAndReportsFailures) {
  Runtime rt({1, 2});
  auto value = block_on(rt, rt.blocking_pool().run([] { return 42; }));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  auto thrown =
      block_on(rt, rt.blocking_pool().run([]() -> int { throw std::runtime_error("x"); }));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "background task failed");

  auto done = block_on(rt, rt.blocking_pool().run([] {}));
  EXPECT_TRUE(done);
}

TEST(BlockingPool, WaitingForAJobHoldsNoWorkerThread) {
  // One worker: while a job blocks, another task must still run.
  std::promise<void> gate;
  auto gate_f = gate.get_future().share();
  std::promise<Result<int>> job_result;
  Runtime rt({1, 2});
  rt.spawn(
      [](Runtime& r, std::shared_future<void> g, std::promise<Result<int>>& out) -> Task<void> {
        auto job = [g] {
          g.wait();
          return 7;
        };
        auto value = co_await r.blocking_pool().run(std::move(job));
        out.set_value(std::move(value));
      }(rt, gate_f, job_result));
  auto other = block_on(rt, []() -> Task<int> { co_return 1; }());
  EXPECT_EQ(other, 1);
  gate.set_value();
  EXPECT_EQ(get_within(job_result.get_future()).value(), 7);
}

TEST(BlockingPool, DroppedJobYieldsTheFailureText) {
  std::promise<void> gate, occupied, second_asked;
  auto gate_f = gate.get_future().share();
  std::promise<Result<int>> blocked, dropped;
  Runtime rt({1, 1});
  auto pool = std::make_unique<BlockingPool>(1);
  rt.spawn([](BlockingPool& p, std::shared_future<void> g, std::promise<void>& started,
              std::promise<Result<int>>& out) -> Task<void> {
    auto job = [g, &started] {
      started.set_value();
      g.wait();
      return 1;
    };
    auto value = co_await p.run(std::move(job));
    out.set_value(std::move(value));
  }(*pool, gate_f, occupied, blocked));
  get_within(occupied.get_future());  // the first job occupies the only thread
  rt.spawn([](BlockingPool& p, std::promise<void>& asking,
              std::promise<Result<int>>& out) -> Task<void> {
    asking.set_value();
    auto value = co_await p.run([] { return 2; });
    out.set_value(std::move(value));
  }(*pool, second_asked, dropped));
  get_within(second_asked.get_future());
  std::thread stopper([&] { pool->shutdown(); });
  gate.set_value();
  stopper.join();
  auto f = dropped.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto r = f.get();
  // The second job either ran before the stop took effect or was dropped.
  if (!r)
    EXPECT_EQ(r.error().message(), "background task failed");
  else
    EXPECT_EQ(*r, 2);
  EXPECT_EQ(get_within(blocked.get_future()).value(), 1);
}

TEST(JoinHandle, AwaitsTasksInLaunchOrderAndReportsAbnormalEnds) {
  Runtime rt({2, 2});
  auto ok = rt.spawn_joinable([]() -> Task<int> { co_return 5; }());
  auto bad = rt.spawn_joinable([]() -> Task<void> {
    co_await yield_once();
    throw std::runtime_error("lane broke");
  }());
  auto r1 = block_on(rt, ok.join());
  auto r2 = block_on(rt, bad.join());
  EXPECT_EQ(r1.value(), 5);
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().message().find("lane broke"), std::string::npos);
}

TEST(Runtime, ManyTasksShareFewPermits) {
  std::atomic<int> in{0}, peak{0}, finished{0};
  std::promise<void> all;
  Runtime rt({4, 2});
  auto sem = Semaphore::create(3);
  constexpr int k_tasks = 200;
  for (int i = 0; i < k_tasks; ++i) {
    rt.spawn([](std::shared_ptr<Semaphore> s, std::atomic<int>& in_, std::atomic<int>& peak_,
                std::atomic<int>& fin, std::promise<void>& done) -> Task<void> {
      auto p = co_await s->acquire();
      int now = ++in_;
      int prev = peak_.load();
      while (now > prev && !peak_.compare_exchange_weak(prev, now)) {
      }
      co_await yield_once();
      --in_;
      p->release();
      if (++fin == k_tasks) done.set_value();
    }(sem, in, peak, finished, all));
  }
  get_within(all.get_future());
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem->available_permits(), 3u);
}

TEST(Runtime, AThreadThatCannotStartIsAnError) {
  {
    sash::testing::UnstartableThreads limit;
    ASSERT_TRUE(limit.set());
    auto rt = Runtime::create({2, 4});
    ASSERT_FALSE(rt);
    EXPECT_TRUE(rt.error().message().starts_with("cannot start the runtime's threads: "))
        << rt.error();
    EXPECT_EQ(rt.error().code(), ErrorCode::os);
    EXPECT_NE(rt.error().os_error(), 0);
  }
  // Nothing was left behind that keeps a later runtime from working.
  auto rt = Runtime::create({2, 4});
  ASSERT_TRUE(rt) << rt.error();
  EXPECT_EQ(block_on(**rt, []() -> Task<int> { co_return 7; }()), 7);
}

}  // namespace
}  // namespace sash
