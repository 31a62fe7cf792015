/*
 * Finds the running program's own file and replaces a file on disk without ever leaving a
 * half-written one at its path. The path comes from the /proc/self/exe link with a trailing "
 * (deleted)" removed, so after a replacement it names the new file. Replacement resolves the
 * target, checks it is a regular file, writes the contents to a uniquely named file in the same
 * directory, copies the permission bits, flushes it, then renames it over the target and flushes
 * the directory. Any failure before the rename closes and removes the temporary file.
 */
#include "sash/plugins/self_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include "sash/base/fd.h"
#include "sash/base/file.h"

namespace sash::plugins {

std::string_view strip_deleted_suffix(std::string_view link_text) {
  constexpr std::string_view k_deleted = " (deleted)";
  // Only a suffix is removed; the same words elsewhere in the path stay, so "/a (deleted) b" is
  // returned as it is.
  if (link_text.ends_with(k_deleted)) link_text.remove_suffix(k_deleted.size());
  return link_text;
}

Result<std::filesystem::path> running_executable_path() {
  std::error_code ec;
  auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_error_code(ec).with_context("cannot find the running program"));
  return std::filesystem::path(std::string(strip_deleted_suffix(link.native())));
}

Status replace_file_atomically(const std::filesystem::path& target,
                               std::span<const std::uint8_t> contents) {
  std::error_code ec;
  // Resolving symbolic links first means a link is left alone and the file it points to is
  // replaced in its own directory.
  auto resolved = std::filesystem::canonical(target, ec);
  if (ec) {
    return fail(
        Error::from_error_code(ec).with_context(fmt::format("cannot replace {}", target.string())));
  }
  struct stat st {};
  const std::string replacing = fmt::format("cannot replace {}", resolved.string());
  // The mode is read from the resolved file and later copied to the new one, so for example 0751
  // survives the replacement.
  if (::stat(resolved.c_str(), &st) != 0)
    return fail(Error::from_errno(errno).with_context(replacing));
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("cannot replace {}: not a regular file", resolved.string()));
  }

  // The process id keeps names apart between processes and the shared atomic counter apart between
  // concurrent calls in this one, e.g. ".program.update-4242-0" then "-1".
  static std::atomic<unsigned> counter{0};
  auto temp = resolved.parent_path() / fmt::format(".{}.update-{}-{}", resolved.filename().string(),
                                                   ::getpid(), counter.fetch_add(1));
  // O_EXCL refuses a file already at that name instead of writing into it; the mode is narrowed or
  // widened by fchmod below.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
  if (!fd) {
    return fail(Error::from_errno(errno).with_context(
        fmt::format("cannot write beside {}", resolved.string())));
  }
  // The cause is taken before the clean-up below can change errno.
  auto abandon = [&](const Error& cause) -> Status {
    // The descriptor is closed before the unlink so no open handle to the removed file remains.
    fd.reset();
    ::unlink(temp.c_str());  // best effort: the target is untouched either way
    return fail(cause.with_context(replacing));
  };
  if (auto written = write_all(fd.get(), contents); !written) return abandon(written.error());
  // Only the permission bits (07777) are copied; the file-type bits of st_mode are left out.
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return abandon(Error::from_errno(errno));
  // The data must be on disk before the rename, or a crash after it could leave the target name on
  // an empty or partial file.
  if (::fsync(fd.get()) != 0) return abandon(Error::from_errno(errno));
  if (auto closed = fd.close(); !closed) return abandon(closed.error());
  // The temporary file sits in the target's own directory, hence on the same filesystem, so rename
  // swaps the name in one step.
  if (::rename(temp.c_str(), resolved.c_str()) != 0) return abandon(Error::from_errno(errno));
  // The rename is durable once the directory is flushed. The new file is
  // already in place, so a failed flush is not reported as a failed update.
  UniqueFd dir(::open(resolved.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return {};
}

}  // namespace sash::plugins
