#include "shell/src/assets/upstream.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include "shell/src/assets/blob_store.h"

namespace quillmarch {

namespace {

// The end of a blob write, awaited so that a caller who abandons the call
// stops waiting (and gives its permit back) at once while the write itself
// runs on to its end.
struct WriteDone {
  std::mutex mutex;
  bool done = false;                           // guarded by mutex
  std::move_only_function<void(bool)> waiter;  // guarded by mutex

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

// The blob write, run on the blocking pool with its own copies of the root
// and the key. It shares the body read-only with the call instead of copying
// it: the call takes the buffer back only after the job has let go of it, and
// a call that gives up leaves it to the job. The job signals its end however
// it ends: written, failed, or dropped unrun because the pool shut down.
struct WriteJob {
  std::filesystem::path root;
  std::string key;
  std::shared_ptr<const sash::Bytes> body;
  std::shared_ptr<WriteDone> done;

  WriteJob(std::filesystem::path r, std::string k, std::shared_ptr<const sash::Bytes> b,
           std::shared_ptr<WriteDone> d)
      : root(std::move(r)), key(std::move(k)), body(std::move(b)), done(std::move(d)) {}
  WriteJob(WriteJob&&) = default;
  WriteJob& operator=(WriteJob&&) = delete;
  ~WriteJob() { signal(); }

  void operator()() {
    // A failed write has printed its own line; the outcome is not examined.
    write_blob_task(root, key, *body);
    signal();
  }

 private:
  void signal() {
    body.reset();  // before the call may take the buffer back
    if (auto d = std::move(done)) d->finish();
  }
};

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

std::string status_text(std::uint16_t status) {
  return fmt::format("{} {}", status, sash::http::reason_phrase(status));
}

// `path`, a decoded path, as it goes into the URL.
std::string upstream_path_text(std::string_view path) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    // What the URL parser would read as structure or decode once more:
    // '#' (fragment), '?' (query), '%' (an escape), '\' (a '/'), and the
    // controls and blanks it drops or trims at the ends.
    if (c <= 0x20 || c == '#' || c == '?' || c == '%' || c == '\\') {
      out.push_back('%');
      out.push_back(k_hex[c >> 4]);
      out.push_back(k_hex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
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
      co_return sash::fail(fmt::format("semaphore closed: {}", permit.error()));
    }
    co_return sash::fail(permit.error());  // the caller gave up waiting
  }

  const std::string path_text = upstream_path_text(path);
  std::string url = query.empty() ? fmt::format("{}/{}", store->upstream_base, path_text)
                                  : fmt::format("{}/{}?{}", store->upstream_base, path_text, query);

  auto request = store->client.get(url);
  auto response = co_await std::move(request);
  if (!response) {
    const auto& failure = response.error();
    if (failure.stage == sash::http::FailureStage::request) {
      co_return sash::fail(fmt::format("fetch {}: {}", url, failure.message));
    }
    // The status comes first: a failing body of a non-2xx answer is that
    // status's failure.
    if (!is_success(failure.status)) {
      co_return sash::fail(fmt::format("upstream {} for {}", status_text(failure.status), url));
    }
    co_return sash::fail(fmt::format("read body {}: {}", url, failure.message));
  }
  if (!is_success(response->status)) {
    co_return sash::fail(fmt::format("upstream {} for {}", status_text(response->status), url));
  }
  sash::Bytes body = std::move(response->body);

  if (key) {
    auto shared = std::make_shared<sash::Bytes>(std::move(body));
    auto done = std::make_shared<WriteDone>();
    store->blocking_pool->post(WriteJob(store->root, *key, shared, done));
    auto waiting = wait_for(done);
    bool ended = co_await std::move(waiting);
    if (!ended) co_return sash::fail("operation cancelled");
    body = std::move(*shared);  // the job has let go of it
  }
  permit->release();
  co_return body;
}

}  // namespace quillmarch
