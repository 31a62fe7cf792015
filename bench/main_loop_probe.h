#pragma once

// How long the window's main thread is held, read from the GLib main loop
// itself: whatever runs between one return from its poll and the next call
// of it holds the thread. While armed, the probe keeps the longest such busy
// stretch and their sum, and the main thread's CPU time meanwhile. Install it
// from the setup hook (the main thread); arm and read it on the main thread
// too, e.g. from commands the page calls.

#include <glib.h>
#include <time.h>

#include <algorithm>
#include <chrono>

namespace bench {

class MainLoopProbe {
 public:
  using Clock = std::chrono::steady_clock;

  struct Reading {
    double longest_ms = 0;  // the longest busy stretch
    double busy_ms = 0;     // every busy stretch added up
    double cpu_ms = 0;      // the main thread's CPU time
  };

  // Replaces the default main context's poll function; one probe at a time.
  void install() {
    s_probe = this;
    s_system_poll = g_main_context_get_poll_func(nullptr);
    g_main_context_set_poll_func(nullptr, &MainLoopProbe::poll);
  }

  // Starts counting from now: the stretch the caller runs in counts from here.
  void arm() {
    m_reading = {};
    m_woke = Clock::now();
    m_cpu_at_arm = thread_cpu_ms();
    m_armed = true;
  }

  // Stops counting; the stretch the caller runs in counts up to here.
  Reading read() {
    close_stretch();
    m_armed = false;
    m_reading.cpu_ms = thread_cpu_ms() - m_cpu_at_arm;
    return m_reading;
  }

 private:
  static double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  }

  void close_stretch() {
    if (!m_armed) return;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - m_woke).count();
    m_reading.longest_ms = std::max(m_reading.longest_ms, ms);
    m_reading.busy_ms += ms;
  }

  static gint poll(GPollFD* fds, guint count, gint timeout) {
    auto& p = *s_probe;
    p.close_stretch();
    gint ready = s_system_poll(fds, count, timeout);
    p.m_woke = Clock::now();
    return ready;
  }

  static inline MainLoopProbe* s_probe = nullptr;
  static inline GPollFunc s_system_poll = nullptr;

  // Touched on the main thread only.
  Reading m_reading;
  Clock::time_point m_woke = Clock::now();
  double m_cpu_at_arm = 0;
  bool m_armed = false;
};

}  // namespace bench
