/*
 * Whole-file helpers over blocking POSIX calls. write_all loops write() until the span is used up.
 * read_file reads until end of file and uses fstat's size only to size the first buffer.
 * write_file writes a temporary file through write_all, closes it with the close error checked,
 * then renames it over the target. Each failure returns fail_errno for the call that failed, and
 * UniqueFd closes the descriptor on any early return.
 */
#include "sash/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sash/base/fd.h"

namespace sash {

namespace {

// The failure of the call that just set errno.
unexpected<Error> errno_failure() { return fail_errno(errno); }

}  // namespace

Status write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    // After a short write, the span skips the n bytes written and the loop sends the rest.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<Bytes> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno_failure();
  Bytes bytes;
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
      // Once the sized buffer is full, reads go through a 16 KiB chunk that is appended, so a file
      // that grew since fstat is still read whole.
      std::uint8_t more[16384];
      n = ::read(fd.get(), more, sizeof more);
      if (n > 0) bytes.insert(bytes.end(), more, more + n);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

Status write_file(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                  const std::filesystem::path& temp) {
  UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file) return errno_failure();
  if (auto written = write_all(file.get(), data); !written) return written;
  // Close is checked before the rename, so a failed close never replaces the target.
  if (auto closed = file.close(); !closed) return closed;
  if (::rename(temp.c_str(), target.c_str()) != 0) return errno_failure();
  return {};
}

}  // namespace sash
