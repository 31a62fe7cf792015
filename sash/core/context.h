#pragma once

// The application context: everything the framework needs to start the
// application, built once from constants and never changed.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sash/base/result.h"
#include "sash/core/acl.h"
#include "sash/core/assets.h"
#include "sash/core/semver.h"

namespace sash {

// A window of the configuration. Sizes are logical pixels; nullopt means
// unset (the platform's behaviour applies).
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title = "sash";
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool visible_on_all_workspaces = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool use_https_scheme = false;  // Windows: the http form of the program's schemes
  std::optional<std::string> user_agent;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  std::optional<bool> devtools;  // unset: on in debug builds, off in release builds
  bool javascript_disabled = false;
  bool incognito = false;
  bool browser_extensions_enabled = false;
  std::optional<std::string> theme;
  std::optional<std::string> background_color;
};

struct SecurityConfig {
  std::optional<std::string> csp;      // none: pages are served without a policy
  std::optional<std::string> dev_csp;  // none
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
};

struct BuildConfig {
  std::string client_build_folder;
  std::string dev_server_address;
};

struct BundleConfig {
  std::vector<std::string> icons;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  bool with_global_script_object = false;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  nlohmann::json plugins = nlohmann::json::object();  // keyed by plug-in name
};

struct AppPackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;  // the package name
};

// A raw RGBA image (8 bits per channel) referring to constant data.
struct Image {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  AppConfig config;
  AppPackageInfo package_info;
  std::optional<Image> app_icon;
  Image default_window_icon;
  CommandAuthority authority;
  std::unique_ptr<AssetProvider> assets;
  std::optional<std::string> plugin_global_scripts;
};

}  // namespace sash
