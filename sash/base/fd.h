#pragma once

#include <utility>

#include "sash/base/result.h"

namespace sash {

// Owns one file descriptor; -1 holds none. Destruction closes it and drops
// the close error, which only matters for a written file: such a file is
// closed with close() instead.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return m_fd; }
  explicit operator bool() const noexcept { return m_fd >= 0; }

  // Closes now, the error dropped; holds none afterwards.
  void reset() noexcept;

  // Closes now and reports the close error as its text; an interrupted close
  // counts as done (the descriptor is gone either way on Linux). Holds none
  // afterwards.
  Status close() noexcept;

 private:
  int m_fd = -1;
};

}  // namespace sash
