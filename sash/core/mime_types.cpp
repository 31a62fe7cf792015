/*
 * Maps file extensions to content types: a fixed 32-row table for the application's own pages,
 * exposed as a span, and a linear lookup that ignores ASCII case and falls back to the
 * octet-stream type.
 */
#include "sash/core/mime_types.h"

#include <array>

#include "sash/base/ascii.h"

namespace sash {

namespace {

// The framework's table: the types of the application's own pages and files.
constexpr std::array<MimeType, 32> k_app_page_rows{{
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

}  // namespace

// The span refers to k_app_page_rows rather than copying it; both have static storage, so the view
// never dangles.
const std::span<const MimeType> k_app_page_types = k_app_page_rows;

std::string_view mime_type_in(std::span<const MimeType> table, std::string_view extension) {
  for (const auto& row : table) {
    // The first matching row wins, so a repeated extension further down is never returned; for
    // example "JS" meets the "js" row and yields text/javascript.
    if (equals_ignoring_case(row.extension, extension)) return row.type;
  }
  return k_octet_stream;
}

}  // namespace sash
