
// g++ 12 reports a false maybe-uninitialized in std::expected<void>'s move
// when BlockingPool::run delivers a job's outcome (inlined standard-library
// code); silenced for this file only.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "shell/src/assets/upstream.h"

#include <mutex>
#include <utility>

#include "sash/core/format.h"
#include "shell/src/assets/blob_store.h"

namespace quillmarch {

namespace {

// The end of a blob write, awaited so that a caller who abandons the call
// stops waiting (and gives its permit back) at once while the write itself
// runs on to its end.
struct WriteDone {
  std::mutex mutex;
  bool done = false;                                // guarded by mutex
  std::move_only_function<void(bool)> waiter;       // guarded by mutex

  void finish() {
    std::move_only_function<void(bool)> w;
    {
      std::lock_guard lock(mutex);
      done = true;
      w = std::move(waiter);
    }
    if (w) w(true);
  }
};

// Completes with true when the write has ended, false when cancelled first.
sash::Task<bool> wait_for(std::shared_ptr<WriteDone> state) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [state = std::move(state)](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(state->mutex);
        if (state->done) {
          lock.unlock();
          sash::detail::complete_on_associated(std::move(handler), true);
          return;
        }
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        state->waiter = [h = std::move(handler), work = std::move(work)](bool ended) mutable {
          sash::detail::complete_on_associated(std::move(h), ended);
        };
        if (slot.is_connected()) {
          std::weak_ptr<WriteDone> weak = state;
          slot.assign([weak](asio::cancellation_type) {
            auto s = weak.lock();
            if (!s) return;
            std::move_only_function<void(bool)> w;
            {
              std::lock_guard guard(s->mutex);
              w = std::move(s->waiter);
            }
            if (w) w(false);
          });
        }
      },
      asio::use_awaitable);
}

// Runs the blob write on the blocking pool and signals its end, whatever
// became of the call that started it.
sash::Task<void> run_write(sash::BlockingPool* pool, std::filesystem::path root, std::string key,
                           sash::Bytes body, std::shared_ptr<WriteDone> done) {
  // Named locals: g++ 12 destroys temporaries inside a co_await twice.
  auto job = [root = std::move(root), key = std::move(key), body = std::move(body)]() mutable {
    write_blob_task(std::move(root), std::move(key), std::move(body));
  };
  auto operation = pool->run(std::move(job));
  auto outcome = co_await std::move(operation);
  // Not examined: a failed write has printed its own line, and any other
  // abnormal end of the job is passed over.
  (void)outcome;
  done->finish();
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

std::string status_text(std::uint16_t status) {
  return sash::format("{} {}", status, sash::http::reason_phrase(status));
}

}  // namespace

sash::Task<sash::Result<sash::Bytes>> fetch_upstream(std::shared_ptr<AssetStore> store,
                                                     std::string path, std::string query,
                                                     std::optional<std::string> key) {
  // Every awaited operation is a named local first (g++ 12, see runtime.h).
  auto acquiring = store->download_permits->acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) {
    if (permit.error() == sash::k_semaphore_closed) {
      co_return sash::fail(sash::format("semaphore closed: {}", permit.error()));
    }
    co_return sash::fail(permit.error());  // the caller gave up waiting
  }

  std::string url = query.empty() ? sash::format("{}/{}", store->upstream_base, path)
                                  : sash::format("{}/{}?{}", store->upstream_base, path, query);

  auto request = store->client.get(url);
  auto response = co_await std::move(request);
  if (!response) {
    const auto& failure = response.error();
    if (failure.stage == sash::http::FailureStage::request) {
      co_return sash::fail(sash::format("fetch {}: {}", url, failure.message));
    }
    // The status comes first: a failing body of a non-2xx answer is that
    // status's failure.
    if (!is_success(failure.status)) {
      co_return sash::fail(sash::format("upstream {} for {}", status_text(failure.status), url));
    }
    co_return sash::fail(sash::format("read body {}: {}", url, failure.message));
  }
  if (!is_success(response->status)) {
    co_return sash::fail(sash::format("upstream {} for {}", status_text(response->status), url));
  }
  sash::Bytes body = std::move(response->body);

  if (key) {
    auto done = std::make_shared<WriteDone>();
    auto executor = co_await asio::this_coro::executor;
    auto write = run_write(store->blocking_pool, store->root, *key, body, done);
    asio::co_spawn(executor, std::move(write), asio::detached);
    auto waiting = wait_for(done);
    bool ended = co_await std::move(waiting);
    if (!ended) co_return sash::fail("operation cancelled");
  }
  permit->release();
  co_return body;
}

}  // namespace quillmarch
