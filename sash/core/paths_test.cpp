/*
 * Checks resolve_app_data_dir under several environments: each block sets XDG_DATA_HOME and HOME
 * through ScopedEnv, whose destructors restore the earlier values in reverse order of declaration,
 * so no block leaks into the next.
 */
#include "sash/core/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace sash {
namespace {

// Sets or unsets an environment variable for one test and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    // The old value is copied now, since a later setenv may overwrite the text getenv pointed to.
    if (const char* old = std::getenv(name)) m_old = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_old)
      setenv(m_name, m_old->c_str(), 1);
    else
      unsetenv(m_name);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(AppDataDir, FollowsTheXdgRule) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/x");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(resolve_app_data_dir("com.tarnwick.game").value(), "/data/x/com.tarnwick.game");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(resolve_app_data_dir("com.tarnwick.game").value(),
              "/home/u/.local/share/com.tarnwick.game");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/dir");  // ignored: not absolute
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(resolve_app_data_dir("id").value(), "/home/u/.local/share/id");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    auto r = resolve_app_data_dir("id");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unknown path");
  }
}

}  // namespace
}  // namespace sash
