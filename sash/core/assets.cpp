#include "sash/core/assets.h"

#include <algorithm>
#include <array>
#include <utility>

#include "sash/base/ascii.h"
#include "sash/core/scheme.h"

namespace sash {

namespace {

// `path` in key form: a '/' before each part, empty parts (doubled, leading
// or trailing slashes) dropped. Empty when there is no part at all.
std::string to_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 1);
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty()) {
      key.push_back('/');
      key.append(part);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return key;
}

std::optional<ServedAsset> try_key(const AssetProvider& provider, std::string key) {
  auto bytes = provider.get(key);
  if (!bytes) return std::nullopt;
  auto mime = mime_type_for_path(key);
  return ServedAsset{std::move(key), std::move(*bytes), mime};
}

constexpr std::string_view k_start_page = "/index.html";

}  // namespace

std::optional<ServedAsset> resolve_app_asset(const AssetProvider& provider, std::string_view path) {
  std::string key = to_key(path);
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
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 32> k_types{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"ts", "text/javascript"},  // worker sources are served as scripts
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"gif", "image/gif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"bin", "application/octet-stream"},
      {"glb", "model/gltf-binary"},
      {"gltf", "model/gltf+json"},
      {"ktx2", "image/ktx2"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  }};
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = to_lower_ascii(name.substr(dot + 1));
  for (const auto& [e, type] : k_types) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace sash
