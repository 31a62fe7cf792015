#pragma once

// Content types by file extension. The lookup is shared; each caller keeps
// its own table as data, since the app's pages and a program's own schemes
// may answer the same extension differently.

#include <span>
#include <string_view>

namespace sash {

// One row of a table: an extension in lower case, without its dot, and the
// content type served for it.
struct MimeType {
  std::string_view extension;
  std::string_view type;
};

inline constexpr std::string_view k_octet_stream = "application/octet-stream";

// The type of the first row of `table` whose extension equals `extension`
// without regard to ASCII case; k_octet_stream when none does. Allocates
// nothing. Any thread.
std::string_view mime_type_in(std::span<const MimeType> table, std::string_view extension);

// The framework's table for the application's own pages.
extern const std::span<const MimeType> k_app_page_types;

}  // namespace sash
