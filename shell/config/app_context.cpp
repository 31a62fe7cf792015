/*
 * Builds the application's whole context from constants. It sets up the single main window, the
 * bundle and updater settings and the package information. It also adds an icon drawn into a
 * compile-time pixel array, the command authority and the embedded client files.
 */
#include "shell/config/app_context.h"

#include <fmt/format.h>

#include "sash/base/base64.h"
#include "sash/core/app.h"
#include "shell/config/command_authority.h"
#include "shell_build_settings.h"

namespace quillmarch {

namespace {

// A dark-blue disc with a gold rim: computed at compile time so the pixels
// sit in read-only data.
constexpr std::array<std::uint8_t, std::size_t{32} * 32 * 4> make_icon() {
  std::array<std::uint8_t, std::size_t{32} * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Doubled coordinates centre the disc on 15.5 using integers. Pixel (0,0) gives dx = dy =
      // -31 and d2 = 1922, past 31*31 = 961, so it stays transparent; (15,15) gives d2 = 2, well
      // inside.
      int dx = 2 * x - 31;
      int dy = 2 * y - 31;
      int d2 = dx * dx + dy * dy;  // (2r)^2
      auto* p = &px[(static_cast<std::size_t>(y) * 32 + static_cast<std::size_t>(x)) * 4];
      // Beyond a radius of 15.5 pixels is transparent, from 13 to 15.5 is the rim, and the rest is
      // the body.
      if (d2 > 31 * 31) {
        p[0] = p[1] = p[2] = p[3] = 0;
      } else if (d2 > 26 * 26) {
        p[0] = 0xd8;
        p[1] = 0xa9;
        p[2] = 0x3b;
        p[3] = 0xff;
      } else {
        p[0] = 0x1c;
        p[1] = 0x2a;
        // The third channel grows by 2 per row, from 0x48 at y = 0 to 0x86 at y = 31, so it never
        // overflows a byte.
        p[2] = static_cast<std::uint8_t>(0x48 + (y * 2));
        p[3] = 0xff;
      }
    }
  }
  return px;
}

sash::WindowConfig main_window() {
  sash::WindowConfig w;
  // The label must stay "main", because main_window_capability grants its commands to that window
  // only.
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.title = std::string(k_window_title);
  w.width = 1280;
  w.height = 720;
  w.min_width = 1024;
  w.min_height = 600;
  return w;
}

}  // namespace

const std::array<std::uint8_t, std::size_t{32}* 32 * 4> k_default_window_icon = make_icon();

nlohmann::json updater_settings() {
  nlohmann::json settings = nlohmann::json::object();
  settings["endpoints"] = nlohmann::json::array(
      {fmt::format("{}/updates/{{{{target}}}}-{{{{arch}}}}.json", build_settings::k_update_host)});
  settings["pubkey"] = sash::encode_base64(build_settings::k_updater_pubkey_file);
  return settings;
}

sash::AppContext build_app_context(EmbeddedClientFiles files) {
  sash::AppContext ctx;
  auto& c = ctx.config;
  c.product_name = std::string(k_product_name);
  c.version = std::string(k_version);
  c.identifier = std::string(k_identifier);
  c.windows = {main_window()};
  c.with_global_script_object = false;
  c.security = sash::SecurityConfig{};  // no content security policy
  c.build.client_build_folder = "../client/out";
  c.build.dev_server_address = "http://localhost:3000";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.plugins = nlohmann::json::object();
  c.plugins["updater"] = updater_settings();

  auto version = sash::SemVer::parse(k_version);
  // A built-in version that does not parse ends the program at once.
  if (!version) sash::fatal_error(fmt::format("invalid built-in version: {}", version.error()));
  ctx.package_info = sash::AppPackageInfo{std::string(k_product_name), *version, "you",
                                          "Quillmarch: Velmora - A Web RTS Game", "tarnwick"};
  ctx.app_icon = std::nullopt;
  ctx.default_window_icon = sash::Image{k_default_window_icon, 32, 32};
  // Throws if the built-in manifests and capability do not resolve.
  ctx.authority = build_command_authority();
  ctx.assets = std::make_unique<EmbeddedClientFiles>(std::move(files));
  ctx.plugin_global_scripts = std::nullopt;
  return ctx;
}

}  // namespace quillmarch
