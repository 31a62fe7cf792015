#include "sash/core/assets.h"

#include <algorithm>
#include <array>
#include <utility>

namespace sash {

namespace {

std::string to_key(std::string_view path) {
  std::string key;
  if (!path.starts_with('/')) key.push_back('/');
  key.append(path);
  return key;
}

std::optional<ServedAsset> try_key(const AssetProvider& provider, std::string key) {
  auto bytes = provider.get(key);
  if (!bytes) return std::nullopt;
  auto mime = mime_type_for_path(key);
  return ServedAsset{std::move(key), std::move(*bytes), mime};
}

}  // namespace

std::optional<ServedAsset> resolve_app_asset(const AssetProvider& provider, std::string_view path) {
  std::string base;
  if (path.empty()) {
    base = "index.html";
  } else {
    base = std::string(path.starts_with('/') ? path.substr(1) : path);
  }
  if (auto hit = try_key(provider, to_key(base))) return hit;
  if (auto hit = try_key(provider, to_key(base + ".html"))) return hit;
  if (auto hit = try_key(provider, to_key(base + "/index.html"))) return hit;
  return try_key(provider, to_key("index.html"));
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
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (const auto& [e, type] : k_types) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace sash
