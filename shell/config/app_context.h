#pragma once

// The built-in application configuration.

#include <array>
#include <cstdint>

#include "quillmarch_version.h"
#include "sash/core/context.h"
#include "shell/config/embedded_client_files.h"

namespace quillmarch {

inline constexpr std::string_view k_product_name = "Quillmarch";
inline constexpr std::string_view k_version = QUILLMARCH_VERSION;
inline constexpr std::string_view k_identifier = "com.tarnwick.game";
inline constexpr std::string_view k_window_title = "Quillmarch: Velmora";

// The default window icon: 32 x 32 RGBA pixels in read-only data.
extern const std::array<std::uint8_t, std::size_t{32} * 32 * 4> k_default_window_icon;

// The updater's settings object: {"endpoints":[…],"pubkey":"…"}.
nlohmann::json updater_settings();

// Builds the whole context from constants; takes the embedded files over.
sash::AppContext build_app_context(EmbeddedClientFiles files);

}  // namespace quillmarch
