#pragma once

// Waiting in tests: for a condition another thread brings about, or for a
// future, always with a deadline, so a fault fails the test instead of
// hanging it. The limits guard against a hang; they are not timing claims.

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace sash::testing {

inline constexpr std::chrono::seconds k_wait_limit{20};

// Polls `condition` until it holds; false once `limit` has passed.
template <class F>
bool wait_until(F condition, std::chrono::milliseconds limit = k_wait_limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The future's value; throws (which fails the test) when it is not ready
// within `limit`. Whoever fulfils the future must not outlive its promise,
// so share the promise with the producer when the test may end first.
template <class T>
T get_within(std::future<T> future, std::chrono::milliseconds limit = k_wait_limit) {
  if (future.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("gave up waiting for a result");
  }
  return future.get();
}

}  // namespace sash::testing
