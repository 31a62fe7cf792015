#pragma once

// GLib's and WebKit's frames lie beneath every callback of the backend: no
// exception may leave one.

#include <exception>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include "sash/base/log.h"

namespace sash::gtk {

// Runs `body`; an exception ends here as the line "{what} failed: {reason}".
// False when the body did not finish.
template <class F>
bool run_guarded(std::string_view what, F&& body) noexcept {
  try {
    std::forward<F>(body)();
    return true;
  } catch (const std::exception& e) {
    log_line("sash", fmt::format("{} failed: {}", what, e.what()));
  } catch (...) {
    log_line("sash", fmt::format("{} failed: unknown exception", what));
  }
  return false;
}

}  // namespace sash::gtk
