#pragma once

// Blob keys, where a blob lives, and atomic blob writes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "sash/core/http_types.h"
#include "shell/src/assets/asset_store.h"

namespace quillmarch {

// One or two '.'-separated parts of exactly 10 ASCII hex digits each.
bool is_blob_key(std::string_view text);

// root/"blobs"/first two characters/key. Touches no file. `key` must be a
// blob key.
std::filesystem::path blob_path(const std::filesystem::path& root, std::string_view key);

// The blob's path when a regular file stands there (links followed); none in
// every other case. One attribute query, on the caller's thread.
std::optional<std::filesystem::path> existing_blob(const AssetStore& store, std::string_view key);

// Writes `body` to a temporary "{key}.part{pid}-{seq}" beside the target and
// renames it over the target. Returns the operating system's error, or an
// empty error_code on success. Blocks: run it on the blocking pool.
std::error_code write_blob(const std::filesystem::path& root, std::string_view key,
                           std::span<const std::uint8_t> body);

// write_blob as a background job: on failure prints
// "[assetstore] write {key} failed: {error}" to standard error.
void write_blob_task(const std::filesystem::path& root, std::string_view key,
                     std::span<const std::uint8_t> body);

}  // namespace quillmarch
