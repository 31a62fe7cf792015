#include "sash/base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace sash {

void UniqueFd::reset() noexcept {
  if (m_fd >= 0) (void)::close(m_fd);  // error dropped: nothing was written through it
  m_fd = -1;
}

Status UniqueFd::close() noexcept {
  int fd = std::exchange(m_fd, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail_errno(errno);
  return {};
}

}  // namespace sash
