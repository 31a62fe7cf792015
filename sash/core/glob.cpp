/*
 * Compiles and matches glob patterns: compile only rejects a pattern ending in an odd run of
 * backslashes and keeps the text, and matches walks that text against a string, saving one
 * backtrack position at the latest '*'.
 */
#include "sash/core/glob.h"

#include <fmt/format.h>

namespace sash {

Result<Glob> Glob::compile(std::string_view pattern) {
  if (!pattern.empty() && pattern.back() == '\\') {
    // A trailing escape has nothing to escape.
    std::size_t run = 0;
    // Two trailing backslashes are one escaped backslash, so only an odd count leaves an escape
    // dangling.
    for (auto it = pattern.rbegin(); it != pattern.rend() && *it == '\\'; ++it) ++run;
    if (run % 2 == 1) return fail(fmt::format("invalid glob pattern {}: dangling escape", pattern));
  }
  Glob g;
  g.m_pattern = std::string(pattern);
  return g;
}

bool Glob::matches(std::string_view text) const {
  // Iterative matcher with one backtrack point per '*'; linear in practice.
  std::string_view p = m_pattern;
  std::size_t pi = 0, ti = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (ti < text.size()) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        star_p = ++pi;
        star_t = ti;
        continue;
      }
      if (c == '?') {
        ++pi;
        ++ti;
        continue;
      }
      if (c == '\\' && pi + 1 < p.size()) {
        if (p[pi + 1] == text[ti]) {
          pi += 2;
          ++ti;
          continue;
        }
      } else if (c == text[ti]) {
        ++pi;
        ++ti;
        continue;
      }
    }
    // On a mismatch, restart just after the latest '*' with that star absorbing one more text
    // character; with no star seen, the match fails.
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace sash
