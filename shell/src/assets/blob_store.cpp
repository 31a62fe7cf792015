#include "shell/src/assets/blob_store.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>
#include "sash/base/ascii.h"
#include "sash/base/file.h"
#include "sash/base/log.h"

namespace quillmarch {

namespace {

// Numbers the temporary files of this process; with the process id it keeps
// concurrent writes of one key (also from a second instance) apart.
std::atomic<std::uint64_t> g_write_sequence{0};

bool is_key_part(std::string_view part) {
  if (part.size() != 10) return false;
  for (char c : part) {
    if (!sash::is_hex_digit(c)) return false;
  }
  return true;
}

// The blob write, run on the blocking pool with its own copies of the root
// and the key. It shares the body read-only with the awaiting task instead of
// copying it: the task takes the buffer back only after the job has let go of
// it, and a task that gives up leaves it to the job. The job signals its end
// however it ends: written, failed, or dropped unrun because the pool shut
// down.
struct WriteJob {
  std::filesystem::path root;
  std::string key;
  std::shared_ptr<const sash::Bytes> body;
  // Dropped with the job if it never runs, which tells the task the write
  // has ended all the same.
  sash::Completer<bool> done;

  WriteJob(std::filesystem::path r, std::string k, std::shared_ptr<const sash::Bytes> b,
           sash::Completer<bool> d)
      : root(std::move(r)), key(std::move(k)), body(std::move(b)), done(std::move(d)) {}
  WriteJob(WriteJob&&) = default;
  WriteJob& operator=(WriteJob&&) = delete;
  ~WriteJob() { body.reset(); }  // before `done` goes: the task may take the buffer back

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

}  // namespace

bool is_blob_key(std::string_view text) {
  if (text.empty()) return false;
  std::size_t parts = 0;
  while (true) {
    auto dot = text.find('.');
    if (!is_key_part(text.substr(0, dot))) return false;
    if (++parts > 2) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

std::filesystem::path blob_path(const std::filesystem::path& root, std::string_view key) {
  return root / "blobs" / std::string(key.substr(0, 2)) / std::string(key);
}

std::optional<std::filesystem::path> existing_blob(const std::filesystem::path& root,
                                                   std::string_view key) {
  auto path = blob_path(root, key);
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);  // follows links
  if (ec || status.type() != std::filesystem::file_type::regular) return std::nullopt;
  return path;
}

std::shared_ptr<sash::Bytes> read_blob(const std::filesystem::path& path) {
  auto bytes = sash::read_file(path);
  if (!bytes) return nullptr;
  return std::make_shared<sash::Bytes>(std::move(*bytes));
}

std::error_code remove_blob(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return ec;
}

std::error_code write_blob(const std::filesystem::path& root, std::string_view key,
                           std::span<const std::uint8_t> body) {
  auto target = blob_path(root, key);
  auto dir = target.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec;

  auto pid = static_cast<std::uint32_t>(::getpid());
  auto seq = g_write_sequence.fetch_add(1, std::memory_order_seq_cst);
  auto temp = dir / fmt::format("{}.part{}-{}", key, pid, seq);

  if (auto written = sash::write_file(target, body, temp); !written)
    return {written.error().os_error(), std::system_category()};  // temp stays
  return {};
}

void write_blob_task(const std::filesystem::path& root, std::string_view key,
                     std::span<const std::uint8_t> body) {
  if (auto ec = write_blob(root, key, body))
    sash::log_line("assetstore", fmt::format("write {} failed: {}", key, ec.message()));
}

sash::Task<bool> store_blob(sash::BlockingPool& pool, std::filesystem::path root, std::string key,
                            std::shared_ptr<const sash::Bytes> body) {
  // The write is set going once the wait is in place, so a task given up on
  // from the moment the write begins stops waiting at once.
  auto begin_write = [&pool, r = std::move(root), k = std::move(key),
                      b = std::move(body)](sash::Completer<bool> done) mutable {
    pool.post(WriteJob(std::move(r), std::move(k), std::move(b), std::move(done)));
  };
  auto give_up = [](const sash::Completer<bool>& done) { done.complete(false); };
  auto waiting =
      sash::await_completion<bool>(std::move(begin_write), &write_ended, std::move(give_up));
  bool ended = co_await std::move(waiting);
  co_return ended;
}

std::uint64_t peek_write_sequence() { return g_write_sequence.load(); }

}  // namespace quillmarch
