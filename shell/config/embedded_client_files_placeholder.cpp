/*
 * Gives the provider's lookup, listing and hash methods without any table. get answers only the
 * exact key "/index.html" with one fixed HTML page, for_each calls nothing, and page_hashes is
 * empty.
 */
#include "shell/config/embedded_client_files.h"

namespace quillmarch {

// TEMPORARY: replaced by the generated table.
std::optional<sash::Bytes> EmbeddedClientFiles::get(std::string_view key) const {
  // Lookup is exact: "/", "index.html" and "/INDEX.html" all get nothing.
  if (key != "/index.html") return std::nullopt;
  std::string_view page = "<!doctype html><title>Quillmarch</title><h1>Quillmarch</h1>";
  return sash::Bytes(page.begin(), page.end());
}
void EmbeddedClientFiles::for_each(
    const std::function<void(std::string_view, std::span<const std::uint8_t>)>&) const {}
std::vector<sash::CspHash> EmbeddedClientFiles::page_hashes(std::string_view) const { return {}; }
EmbeddedClientFiles embedded_client_files() { return {}; }

}  // namespace quillmarch
