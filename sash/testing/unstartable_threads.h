#pragma once

// For tests: while one of these lives, every thread started without a stack
// size of its own (std::thread among them) asks for a stack far larger than
// the machine can map, and so cannot start. Threads given an explicit size
// still start.

#include <pthread.h>

#include <cstddef>

namespace sash::testing {

class UnstartableThreads {
 public:
  UnstartableThreads() {
    pthread_getattr_default_np(&m_saved);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t{1} << 42);
    m_set = pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
  }
  ~UnstartableThreads() {
    pthread_setattr_default_np(&m_saved);
    pthread_attr_destroy(&m_saved);
  }
  UnstartableThreads(const UnstartableThreads&) = delete;
  UnstartableThreads& operator=(const UnstartableThreads&) = delete;

  // False when the default could not be changed.
  bool set() const { return m_set; }

 private:
  pthread_attr_t m_saved;
  bool m_set = false;
};

}  // namespace sash::testing
