/*
 * Checks NavigationGuard with the backend's is_app_origin rule. A table of cases feeds in notes,
 * then main-frame loads, and compares each verdict. Separate tests cover the bound on notes, new
 * windows and a wider custom rule.
 */
#include "sash/gtk/navigation_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sash/gtk/webkitgtk_window.h"

namespace sash::gtk {
namespace {

using Cause = NavigationCause;
using Verdict = NavigationVerdict;

struct Note {
  const char* uri;
  Cause cause;
};

// Each case: the navigations WebKit asked about (of any frame), then the
// main frame's loads in order, each with its verdict.
struct Case {
  const char* name;
  std::vector<Note> notes;
  std::vector<std::pair<const char*, Verdict>> loads;
};

TEST(NavigationGuard, TheMainFrameShowsOnlyTheAppOriginAndOnlyClickedLinksGoOutside) {
  // In the fifth case the `other` note is newest, so it is found first from the back and consumed,
  // and the first load is dropped. The older link_click note then sends the second load outside.
  const Case cases[] = {
      {"the app's own pages load, noted or not",
       {{"sash://localhost/play", Cause::link_click}},
       {{"sash://localhost/play", Verdict::load},
        {"sash://localhost/index.html?x=1#y", Verdict::load}}},
      {"a script or a foreign frame moving the top frame is dropped",
       {{"http://127.0.0.1:9/evil.html", Cause::other}},
       {{"http://127.0.0.1:9/evil.html", Verdict::drop}}},
      {"a clicked link goes outside, once",
       {{"https://example.com/docs", Cause::link_click}},
       {{"https://example.com/docs", Verdict::open_outside},
        {"https://example.com/docs", Verdict::drop}}},
      {"an address nobody asked for (a redirect's target) is dropped",
       {{"https://example.com/a", Cause::link_click}},
       {{"https://example.com/b", Verdict::drop}}},
      {"the newest note of an address counts",
       {{"https://example.com/x", Cause::link_click}, {"https://example.com/x", Cause::other}},
       {{"https://example.com/x", Verdict::drop},
        {"https://example.com/x", Verdict::open_outside}}},
      {"look-alikes of the app origin and blank pages are foreign",
       {{"sash://localhost.evil.example/index.html", Cause::link_click}},
       {{"sash://localhost.evil.example/index.html", Verdict::open_outside},
        {"about:blank", Verdict::drop},
        {"gameassets://localhost/ui/frame.svg", Verdict::drop}}},
  };
  // Each case gets a fresh guard, so a note from one case cannot satisfy a load in another.
  for (const auto& c : cases) {
    NavigationGuard guard(is_app_origin);
    for (const auto& n : c.notes) guard.note_navigation(n.uri, n.cause);
    for (const auto& [uri, verdict] : c.loads)
      EXPECT_EQ(guard.main_frame_load(uri), verdict) << c.name << ": " << uri;
  }
}

TEST(NavigationGuard, ClicksInSubframesDoNotPileUp) {
  NavigationGuard guard(is_app_origin);
  guard.note_navigation("https://example.com/old", Cause::link_click);
  // With the old note already held, the eighth push finds k_max_notes stored and evicts it from
  // the front, leaving frame.example/0 through /7.
  for (std::size_t i = 0; i < NavigationGuard::k_max_notes; ++i)
    guard.note_navigation("https://frame.example/" + std::to_string(i), Cause::link_click);
  EXPECT_EQ(guard.main_frame_load("https://example.com/old"), Verdict::drop);
  // frame.example/0 is now the oldest note but still present, so the bound removed exactly one
  // note.
  EXPECT_EQ(guard.main_frame_load("https://frame.example/0"), Verdict::open_outside);
}

TEST(NavigationGuard, NoNewWindowIsOpened) {
  EXPECT_EQ(NavigationGuard::new_window(Cause::link_click), Verdict::open_outside);
  EXPECT_EQ(NavigationGuard::new_window(Cause::other), Verdict::drop);
}

TEST(NavigationGuard, AWiderRuleLetsItsOriginLoad) {
  NavigationGuard guard([](std::string_view uri) {
    return is_app_origin(uri) || uri.starts_with("http://127.0.0.1:9/");
  });
  EXPECT_EQ(guard.main_frame_load("http://127.0.0.1:9/top.html"), Verdict::load);
  EXPECT_EQ(guard.main_frame_load("http://127.0.0.1:8/top.html"), Verdict::drop);
}

}  // namespace
}  // namespace sash::gtk
