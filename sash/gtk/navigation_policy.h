#pragma once

// Which addresses a window's main frame may show, and what becomes of a
// navigation that leads elsewhere. No GTK here: the window code feeds it what
// WebKit tells. Main thread only, like the window it belongs to.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace sash::gtk {

// How a navigation came about, as far as WebKit reveals it.
enum class NavigationCause {
  link_click,  // the user clicked a link
  other,       // a script, a form, a redirect, a reload
};

enum class NavigationVerdict {
  load,          // the main frame shows the address
  open_outside,  // not loaded; the address goes to the desktop's handler
  drop,          // not loaded, and nothing else happens
};

// True when the main frame may show `uri`. The backend's rule is
// is_app_origin.
using MainFrameRule = std::function<bool(std::string_view uri)>;

// The navigations of one window. WebKit asks about every navigation before
// it tells which frame it will load into, and says that a document is the
// main frame's only when its response arrives: the first call records how a
// navigation came about, the second decides.
class NavigationGuard {
 public:
  explicit NavigationGuard(MainFrameRule rule) : m_rule(std::move(rule)) {}

  // A navigation of any frame to `uri` was asked for. Only one to an address
  // the main frame may not show is remembered; the oldest note goes first
  // once there are k_max_notes.
  void note_navigation(std::string uri, NavigationCause cause);
  // The main frame is about to show the document at `uri` (after any
  // redirect). A link the user clicked goes outside; any other address the
  // rule refuses is dropped. Forgets the note it used.
  NavigationVerdict main_frame_load(std::string_view uri);
  // A page asks for a new window: none is ever opened; a clicked link goes
  // outside instead.
  static NavigationVerdict new_window(NavigationCause cause);

  // Subframe navigations are noted too and never reach main_frame_load; the
  // bound keeps their notes from piling up.
  static constexpr std::size_t k_max_notes = 8;

 private:
  MainFrameRule m_rule;
  std::deque<std::pair<std::string, NavigationCause>> m_notes;  // newest last
};

}  // namespace sash::gtk
