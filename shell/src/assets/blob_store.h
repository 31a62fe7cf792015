#pragma once

// Blobs: their keys, where each lives under a store root, and their reads,
// removals and atomic writes. Knows nothing of the store above it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "sash/base/bytes.h"
#include "sash/core/runtime.h"

namespace quillmarch {

// One or two '.'-separated parts of exactly 10 ASCII hex digits each.
bool is_blob_key(std::string_view text);

// root/"blobs"/first two characters/key. Touches no file. `key` must be a
// blob key.
std::filesystem::path blob_path(const std::filesystem::path& root, std::string_view key);

// The blob's path when a regular file stands there (links followed); none in
// every other case. One attribute query, on the caller's thread.
std::optional<std::filesystem::path> existing_blob(const std::filesystem::path& root,
                                                   std::string_view key);

// The whole blob at `path`, or null when it cannot be read (the reason is
// not kept: an unreadable blob is fetched again). Blocks.
std::shared_ptr<sash::Bytes> read_blob(const std::filesystem::path& path);

// Removes the file at `path`; the operating system's error, or an empty
// error_code. Blocks.
std::error_code remove_blob(const std::filesystem::path& path);

// Writes `body` to a temporary "{key}.part{pid}-{seq}" beside the target and
// renames it over the target. Returns the operating system's error, or an
// empty error_code on success. Blocks: run it on the blocking pool.
std::error_code write_blob(const std::filesystem::path& root, std::string_view key,
                           std::span<const std::uint8_t> body);

// write_blob as a background job: on failure prints
// "[assetstore] write {key} failed: {error}" to standard error.
void write_blob_task(const std::filesystem::path& root, std::string_view key,
                     std::span<const std::uint8_t> body);

// write_blob_task on `pool`, awaited: true once the write has ended however
// it ended (written, failed and printed, or dropped unrun because the pool
// shut down), false when the awaiting task gave up first; the write then
// runs on to its end by itself. The job shares `body` read-only and lets go
// of it before the wait completes, so on true the caller owns it alone.
sash::Task<bool> store_blob(sash::BlockingPool& pool, std::filesystem::path root, std::string key,
                            std::shared_ptr<const sash::Bytes> body);

// The sequence number the next blob write will take, so that a test can
// name a blob's temporary file before it is written; any thread.
std::uint64_t peek_write_sequence();

}  // namespace quillmarch
