#pragma once

// The running program's own file and its atomic replacement by an update.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "sash/base/result.h"

namespace sash::plugins {

// The path of the running program's file (Linux: /proc/self/exe). After the
// file was replaced the kernel reports the old inode as "PATH (deleted)";
// that suffix is dropped, so the path names the file now in its place.
Result<std::filesystem::path> running_executable_path();

// Drops a trailing " (deleted)" from a /proc/self/exe link text.
std::string_view strip_deleted_suffix(std::string_view link_text);

// Replaces the file at `target` (symbolic links followed) by `contents` in
// one step: the new file is written beside it with the target's permission
// bits, flushed to disk, renamed over the target, and the directory flushed.
// On failure the target is unchanged and the temporary file removed.
// Blocking; call from the blocking pool.
Status replace_file_atomically(const std::filesystem::path& target,
                               std::span<const std::uint8_t> contents);

}  // namespace sash::plugins
