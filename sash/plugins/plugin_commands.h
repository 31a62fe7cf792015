#pragma once

// The command names of the opener, process and updater plug-ins, written once:
// the plug-ins dispatch on them and their permission manifests are derived
// from them.

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sash/core/capability.h"

namespace sash::plugins {

inline constexpr std::array<std::string_view, 3> k_opener_commands = {"open_path", "open_url",
                                                                      "reveal_item_in_dir"};
inline constexpr std::array<std::string_view, 2> k_process_commands = {"exit", "restart"};
inline constexpr std::array<std::string_view, 4> k_updater_commands = {
    "check", "download", "download_and_install", "install"};

// The URL patterns the opener may open by default, in this order.
inline constexpr std::array<std::string_view, 4> k_opener_default_urls = {"mailto:*", "tel:*",
                                                                          "http://*", "https://*"};

// The opener's manifest: the formation rule over its commands plus
// "allow-default-urls", which names no command and allows the default URLs
// (objects {"url": PATTERN}) as the scope of the whole plug-in.
inline PermissionManifest opener_manifest() {
  constexpr std::array<std::string_view, 2> k_default = {"open_url", "reveal_item_in_dir"};
  Permission urls;
  urls.identifier = "allow-default-urls";
  urls.scope.allow.emplace();
  for (auto pattern : k_opener_default_urls) {
    urls.scope.allow->push_back(nlohmann::json{{"url", std::string(pattern)}});
  }
  return manifest_from_commands(k_opener_commands, k_default, {std::move(urls)},
                                {"allow-default-urls"});
}

inline PermissionManifest process_manifest() {
  constexpr std::array<std::string_view, 2> k_default = {"exit", "restart"};
  return manifest_from_commands(k_process_commands, k_default);
}

inline PermissionManifest updater_manifest() {
  constexpr std::array<std::string_view, 4> k_default = {"check", "download", "install",
                                                         "download_and_install"};
  return manifest_from_commands(k_updater_commands, k_default);
}

}  // namespace sash::plugins
