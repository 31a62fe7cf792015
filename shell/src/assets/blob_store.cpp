#include "shell/src/assets/blob_store.h"

#include "shell/src/assets/testing/write_sequence.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace quillmarch {

namespace {

// Numbers the temporary files of this process; with the process id it keeps
// concurrent writes of one key (also from a second instance) apart.
std::atomic<std::uint64_t> g_write_sequence{0};

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_key_part(std::string_view part) {
  if (part.size() != 10) return false;
  for (char c : part) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

std::error_code last_error() { return {errno, std::system_category()}; }

// Owns a file descriptor; closing reports its own error.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);  // error ignored: only reached on a failure path
  }
  int get() const { return m_fd; }
  std::error_code close() {
    int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
  }

 private:
  int m_fd;
};

std::error_code write_all(int fd, std::span<const std::uint8_t> body) {
  while (!body.empty()) {
    ssize_t n = ::write(fd, body.data(), body.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    body = body.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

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

std::optional<std::filesystem::path> existing_blob(const AssetStore& store, std::string_view key) {
  auto path = blob_path(store.root, key);
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);  // follows links
  if (ec || status.type() != std::filesystem::file_type::regular) return std::nullopt;
  return path;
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

  Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) return last_error();
  if (auto werr = write_all(file.get(), body)) return werr;  // temporary file stays
  if (auto cerr = file.close()) return cerr;
  if (::rename(temp.c_str(), target.c_str()) != 0) return last_error();
  return {};
}

void write_blob_task(const std::filesystem::path& root, std::string_view key,
                     std::span<const std::uint8_t> body) {
  auto ec = write_blob(root, key, body);
  if (!ec) return;
  // One write call so concurrent reports do not interleave.
  auto line = fmt::format("[assetstore] write {} failed: {}\n", key, ec.message());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Declared for tests in testing/write_sequence.h.
std::uint64_t peek_write_sequence() { return g_write_sequence.load(); }

}  // namespace quillmarch
