#include "shell/src/assets/upstream.h"

#include <utility>

#include <fmt/format.h>
#include "shell/src/assets/blob_store.h"

namespace quillmarch {

namespace {

// The blob write, run on the blocking pool with its own copies of the root
// and the key. It shares the body read-only with the call instead of copying
// it: the call takes the buffer back only after the job has let go of it, and
// a call that gives up leaves it to the job. The job signals its end however
// it ends: written, failed, or dropped unrun because the pool shut down.
struct WriteJob {
  std::filesystem::path root;
  std::string key;
  std::shared_ptr<const sash::Bytes> body;
  // Dropped with the job if it never runs, which tells the call the write
  // has ended all the same.
  sash::Completer<bool> done;

  WriteJob(std::filesystem::path r, std::string k, std::shared_ptr<const sash::Bytes> b,
           sash::Completer<bool> d)
      : root(std::move(r)), key(std::move(k)), body(std::move(b)), done(std::move(d)) {}
  WriteJob(WriteJob&&) = default;
  WriteJob& operator=(WriteJob&&) = delete;
  ~WriteJob() { body.reset(); }  // before `done` goes: the call may take the buffer back

  void operator()() {
    // A failed write has printed its own line; the outcome is not examined.
    write_blob_task(root, key, *body);
    body.reset();
    done.complete(true);
  }
};

// A write dropped unrun has ended too. A named function: g++ 12 fails to
// compile (with -g) a captureless lambda made a function pointer in a coroutine.
bool write_ended() { return true; }

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

std::string status_text(std::uint16_t status) {
  return fmt::format("{} {}", status, sash::http::reason_phrase(status));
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

  std::string url = query.empty() ? fmt::format("{}/{}", store->upstream_base, path)
                                  : fmt::format("{}/{}?{}", store->upstream_base, path, query);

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
    // The write is set going once the wait is in place, so a call given up
    // on from the moment the write begins stops waiting at once. The write
    // itself runs on to its end.
    auto begin_write = [store, k = *key, shared](sash::Completer<bool> done) {
      store->blocking_pool->post(WriteJob(store->root, k, shared, std::move(done)));
    };
    auto give_up = [](sash::Completer<bool> done) { done.complete(false); };
    auto waiting =
        sash::await_completion<bool>(std::move(begin_write), &write_ended, std::move(give_up));
    bool ended = co_await std::move(waiting);
    if (!ended) co_return sash::fail("operation cancelled");
    body = std::move(*shared);  // the job has let go of it
  }
  permit->release();
  co_return body;
}

}  // namespace quillmarch
