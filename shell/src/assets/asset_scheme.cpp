#include "shell/src/assets/asset_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include "shell/src/assets/asset_request.h"
#include "shell/src/assets/blob_store.h"
#include "shell/src/assets/upstream.h"

namespace quillmarch {

namespace {

// Awaited operations that take a capturing lambda are made in a statement of
// their own (the g++ 12 rule in runtime.h).

// Requests served without a key, since the program started. Never reset.
std::atomic<std::uint64_t> unhashed_request_count{0};

// One whole line per call, so lines of tasks running at once never mix.
void write_stderr_line(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// The whole file; blocks. The error text is only ever dropped.
sash::Result<sash::Bytes> read_whole_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sash::fail(std::strerror(errno));
  sash::Bytes bytes;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
    bytes.resize(static_cast<std::size_t>(st.st_size));
  // Read to the end rather than to the size seen above: the size is a hint.
  std::size_t filled = 0;
  while (true) {
    ssize_t n = 0;
    if (filled < bytes.size()) {
      n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    } else {
      std::uint8_t more[16384];
      n = ::read(fd.get(), more, sizeof more);
      if (n > 0) bytes.insert(bytes.end(), more, more + n);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return sash::fail(std::strerror(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

// The key of a query: its first "v=" value, if that is a blob key.
std::optional<std::string> choose_key(std::string_view query) {
  auto candidate = key_parameter(query);
  if (!candidate || !is_blob_key(*candidate)) return std::nullopt;
  return std::string(*candidate);
}

sash::Task<sash::SchemeResponse> answer_from_upstream(std::shared_ptr<AssetStore> store,
                                                      std::string path, std::string query,
                                                      std::optional<std::string> key) {
  auto download = fetch_upstream(store, path, query, std::move(key));
  auto body = co_await std::move(download);
  if (!body) {
    write_stderr_line(fmt::format("[assetstore] {}", body.error()));
    co_return asset_response(404, "text/plain", {}, AssetSource::upstream);
  }
  co_return asset_response(200, mime_for_extension(path), std::move(*body), AssetSource::upstream);
}

// Runs one request to its answer. The responder is called exactly once;
// should anything throw, the runtime reports it and the dropped responder
// answers 500.
sash::Task<void> serve_and_answer(std::shared_ptr<AssetStore> store, std::string path,
                                  std::string query, sash::SchemeResponder responder) {
  auto serving = serve_asset(std::move(store), std::move(path), std::move(query));
  auto response = co_await std::move(serving);
  responder.respond(std::move(response));
}

}  // namespace

sash::Task<sash::SchemeResponse> serve_asset(std::shared_ptr<AssetStore> store, std::string path,
                                             std::string query) {
  auto key = choose_key(query);
  if (!key) {
    auto n = unhashed_request_count.fetch_add(1, std::memory_order_seq_cst);
    if (auto line = unhashed_request_line(n, query, path)) write_stderr_line(std::move(*line));
    auto download = answer_from_upstream(store, std::move(path), std::move(query), std::nullopt);
    auto response = co_await std::move(download);
    co_return response;
  }
  if (auto blob = existing_blob(*store, *key)) {
    auto read = store->blocking_pool->run([p = *blob] { return read_whole_file(p); });
    auto bytes = co_await std::move(read);
    if (bytes && *bytes) {
      co_return asset_response(200, mime_for_extension(path), std::move(**bytes),
                               AssetSource::store);
    }
    // Unreadable (or the job never ran): drop the blob and download it again.
    auto remove = store->blocking_pool->run([p = *blob] {
      std::error_code ec;
      std::filesystem::remove(p, ec);
      return ec.message();
    });
    auto removed = co_await std::move(remove);
    // A failed removal is ignored: the download goes ahead, and its write
    // replaces the file anyway.
    (void)removed;
  }
  auto download = answer_from_upstream(store, std::move(path), std::move(query), std::move(key));
  auto response = co_await std::move(download);
  co_return response;
}

void handle_asset_request(const sash::RunningApp& app, sash::SchemeRequest request,
                          sash::SchemeResponder responder) {
  auto store = app.state<AssetStore>();
  if (!store) {
    responder.respond(sash::SchemeResponse{k_status_unavailable, {}, {}});
    return;
  }
  auto [path, query] = parse_asset_uri(request.uri);
  if (is_forbidden_path(path)) {
    responder.respond(sash::SchemeResponse{k_status_forbidden, {}, {}});
    return;
  }
  app.runtime().spawn(
      serve_and_answer(std::move(store), std::move(path), std::move(query), std::move(responder)),
      "gameassets request");
}

}  // namespace quillmarch
