/*
 * Checks that relative window URLs land on the app origin and that origin matching rejects
 * look-alike hosts and other schemes.
 */
#include "sash/gtk/webkitgtk_window.h"

#include <gtest/gtest.h>

namespace sash::gtk {
namespace {

TEST(WindowAddress, RelativePagesAreOnTheAppOrigin) {
  EXPECT_EQ(resolve_window_url("index.html"), "sash://localhost/index.html");
  // Leading slashes are stripped, so the joined address has exactly one slash after the origin.
  EXPECT_EQ(resolve_window_url("/nested/page.html"), "sash://localhost/nested/page.html");
  EXPECT_EQ(resolve_window_url("https://example.org/x"), "https://example.org/x");

  struct Case {
    const char* uri;
    bool local;
  };
  // The localhostx and localhost.evil cases fail because a character other than '/', '?' or '#'
  // follows the origin prefix.
  const Case cases[] = {
      {"sash://localhost/index.html", true}, {"sash://localhost", true},
      {"sash://localhost?x=1", true},        {"sash://localhost.evil.example/index.html", false},
      {"sash://localhostx/", false},         {"https://localhost/", false},
      {"gameassets://localhost/a", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_origin(c.uri), c.local) << c.uri;
}

}  // namespace
}  // namespace sash::gtk
