#pragma once

// The GLib main loop's longest busy stretch while armed: whatever runs
// between one return from its poll and the next call of it holds the main
// thread. Installed as the default context's poll function; touched on the
// main thread only.

#include <glib.h>

#include <algorithm>
#include <chrono>

namespace bench {

class MainLoopHold {
 public:
  using Clock = std::chrono::steady_clock;

  // Wraps the default context's poll; call once, on the main thread, with an
  // object that outlives the loop.
  void install() {
    s_probe = this;
    s_system_poll = g_main_context_get_poll_func(nullptr);
    g_main_context_set_poll_func(nullptr, &MainLoopHold::poll);
  }
  void arm() {
    m_longest_ms = 0;
    m_woke = Clock::now();
    m_armed = true;
  }
  // The longest finished stretch since arm().
  double read() {
    m_armed = false;
    return m_longest_ms;
  }

 private:
  static gint poll(GPollFD* fds, guint count, gint timeout) {
    auto& p = *s_probe;
    if (p.m_armed) {
      p.m_longest_ms =
          std::max(p.m_longest_ms,
                   std::chrono::duration<double, std::milli>(Clock::now() - p.m_woke).count());
    }
    gint ready = s_system_poll(fds, count, timeout);
    p.m_woke = Clock::now();
    return ready;
  }

  Clock::time_point m_woke = Clock::now();
  double m_longest_ms = 0;
  bool m_armed = false;

  static inline MainLoopHold* s_probe = nullptr;
  static inline GPollFunc s_system_poll = nullptr;
};

}  // namespace bench
