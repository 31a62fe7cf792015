/*
 * Table tests of Glob covering literals, case, empty text, '?', several stars and an escaped star,
 * plus rejection of a dangling escape.
 */
#include "sash/core/glob.h"

#include <gtest/gtest.h>

namespace sash {
namespace {

TEST(Glob, Matches) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "", false},
      {"*", "", true},
      {"*", "anything", true},
      {"https://*", "https://x", true},
      {"https://*", "http://x", false},
      {"mailto:*", "mailto:a@b", true},
      {"m?in", "main", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"**a", "bba", true},
  };
  // ASSERT stops at the first pattern that fails to compile, since matches needs a compiled Glob.
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

// A lone trailing backslash has nothing to escape, so compile fails.
TEST(Glob, DanglingEscapeIsRejected) { EXPECT_FALSE(Glob::compile("abc\\")); }

}  // namespace
}  // namespace sash
