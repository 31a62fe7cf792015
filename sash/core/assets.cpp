/*
 * Maps requests of the application's own origin to embedded files. app_request_path cuts the path
 * from the URI, to_key brings it into key form, resolve_app_asset tries each fallback key through
 * try_key, and mime_type_for_path names the type of whichever key matched.
 */
#include "sash/core/assets.h"

#include <utility>

#include "sash/core/mime_types.h"
#include "sash/core/scheme.h"

namespace sash {

namespace {

// `path` in key form: a '/' before each part, empty parts (doubled, leading
// or trailing slashes) dropped. Empty when there is no part at all.
std::string to_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 1);
  // Example: "//play//" splits into "", "", "play", "", "" and yields "/play".
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty()) {
      key.push_back('/');
      key.append(part);
    }
    // The last part has no slash after it; slash + 1 would then wrap to 0 and the loop would never
    // end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return key;
}

std::optional<ServedAsset> try_key(const AssetProvider& provider, std::string key) {
  auto bytes = provider.get(key);
  if (!bytes) return std::nullopt;
  // The type comes from the key that matched, so the route "/play" served as "/play.html" is
  // text/html.
  auto mime = mime_type_for_path(key);
  return ServedAsset{std::move(key), std::move(*bytes), mime};
}

constexpr std::string_view k_start_page = "/index.html";

}  // namespace

std::optional<ServedAsset> resolve_app_asset(const AssetProvider& provider, std::string_view path) {
  std::string key = to_key(path);
  // An empty key, from "", "/" or "//", goes straight to the start page.
  if (!key.empty()) {
    if (auto hit = try_key(provider, key)) return hit;
    if (auto hit = try_key(provider, key + ".html")) return hit;
    if (auto hit = try_key(provider, key + "/index.html")) return hit;
  }
  return try_key(provider, std::string(k_start_page));
}

std::string_view app_request_path(std::string_view uri) {
  std::string_view rest = without_fragment(uri);
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    auto authority_end = rest.find_first_of("/?");
    rest.remove_prefix(authority_end == std::string_view::npos ? rest.size() : authority_end);
  }
  return rest.substr(0, rest.find('?'));
}

std::string_view mime_type_for_path(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return k_octet_stream;
  return mime_type_in(k_app_page_types, name.substr(dot + 1));
}

}  // namespace sash
