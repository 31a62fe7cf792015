#pragma once

// Whole-file reads and atomic writes. All calls block; a failure is
// ErrorCode::os with the errno and the system's own text (strerror).

#include <filesystem>
#include <span>

#include "sash/base/bytes.h"
#include "sash/base/result.h"

namespace sash {

// Writes all of `data` to `fd`, retrying short and interrupted writes.
Status write_all(int fd, std::span<const std::uint8_t> data);

// The whole file. Reads to the end, whatever size the file reported when
// opened.
Result<Bytes> read_file(const std::filesystem::path& path);

// Writes `data` to `temp` (created or truncated, mode 0644 less the umask),
// then renames it over `target`, so a reader sees the old file or the whole
// new one. `temp` must be on the file system of `target` and unique to this
// writer. On failure a temporary file may be left behind for the caller's
// clean-up to find. The error is ErrorCode::os with the failed call's errno.
// Nothing is flushed to disk.
Status write_file(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                  const std::filesystem::path& temp);

}  // namespace sash
