/*
 * Keeps a bounded, newest-last list of foreign addresses with their causes; main_frame_load
 * consumes the newest matching note to choose between opening outside and dropping.
 */
#include "sash/gtk/navigation_policy.h"

#include <algorithm>

namespace sash::gtk {

void NavigationGuard::note_navigation(std::string uri, NavigationCause cause) {
  if (m_rule(uri)) return;
  if (m_notes.size() == k_max_notes) m_notes.pop_front();
  m_notes.emplace_back(std::move(uri), cause);
}

NavigationVerdict NavigationGuard::main_frame_load(std::string_view uri) {
  if (m_rule(uri)) return NavigationVerdict::load;
  auto note =
      std::find_if(m_notes.rbegin(), m_notes.rend(), [&](const auto& n) { return n.first == uri; });
  if (note == m_notes.rend()) return NavigationVerdict::drop;
  NavigationCause cause = note->second;
  // std::next(note).base() is the forward iterator to the same note, so only that note is erased
  // and older duplicates stay.
  m_notes.erase(std::next(note).base());
  return cause == NavigationCause::link_click ? NavigationVerdict::open_outside
                                              : NavigationVerdict::drop;
}

NavigationVerdict NavigationGuard::new_window(NavigationCause cause) {
  return cause == NavigationCause::link_click ? NavigationVerdict::open_outside
                                              : NavigationVerdict::drop;
}

}  // namespace sash::gtk
