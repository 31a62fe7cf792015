#pragma once

// For the benchmark pages of the real window: markers in a page template
// filled in, and the script that runs the rounds of two sides in turning
// order, so neither always runs first or on a warmer web process. A page
// puts that script in place of "@ROUNDS_JS@".

#include <string>
#include <string_view>
#include <utility>

namespace bench {

// alternateRounds(rounds, sides, pass): one warm-up pass of each side, then
// `rounds` rounds of both in turning order; resolves to an object holding
// each side's pass results under its name, and `error` when a pass threw.
// `sides` is [[name, origin], [name, origin]]; `pass(origin)` is the page's.
inline constexpr std::string_view k_alternate_rounds_js = R"JS(
async function alternateRounds(rounds, sides, pass) {
  const r = {};
  for (const [name] of sides) r[name] = [];
  try {
    for (const [, origin] of sides) await pass(origin);
    for (let i = 0; i < rounds; i++) {
      const order = i % 2 === 0 ? sides : [sides[1], sides[0]];
      for (const [name, origin] of order) r[name].push(await pass(origin));
    }
  } catch (e) {
    r.error = String(e);
  }
  return r;
}
)JS";

// `text` with its first `marker` replaced by `with`; unchanged without one.
inline std::string replace_marker(std::string text, std::string_view marker,
                                  std::string_view with) {
  auto at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), with);
  return text;
}

// `page` with "@ROUNDS_JS@" replaced by the script above.
inline std::string with_rounds_script(std::string page) {
  return replace_marker(std::move(page), "@ROUNDS_JS@", k_alternate_rounds_js);
}

}  // namespace bench
