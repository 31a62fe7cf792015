#include "shell/src/assets/blob_store.h"

#include "shell/src/assets/testing/write_sequence.h"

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

  if (!sash::write_file(target, body, temp)) return {errno, std::system_category()};  // temp stays
  return {};
}

void write_blob_task(const std::filesystem::path& root, std::string_view key,
                     std::span<const std::uint8_t> body) {
  if (auto ec = write_blob(root, key, body))
    sash::log_line("assetstore", fmt::format("write {} failed: {}", key, ec.message()));
}

// Declared for tests in testing/write_sequence.h.
std::uint64_t peek_write_sequence() { return g_write_sequence.load(); }

}  // namespace quillmarch
