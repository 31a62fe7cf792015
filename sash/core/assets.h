#pragma once

// The embedded-file provider: how the framework serves the window's own
// origin from files compiled into the program.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sash/core/http_types.h"

namespace sash {

enum class CspHashKind { script, style };

struct CspHash {
  CspHashKind kind = CspHashKind::script;
  std::string_view text;  // "'sha256-…'"
};

// Four operations, all callable from any thread at once.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // Called once before the first page loads.
  virtual void setup() {}
  // The file's bytes, decompressed into a fresh buffer, or nothing when
  // `key` (in key form: leading '/') is not a file.
  virtual std::optional<Bytes> get(std::string_view key) const = 0;
  // Every entry, in the provider's own order, with its stored bytes.
  virtual void for_each(
      const std::function<void(std::string_view key, std::span<const std::uint8_t> stored)>& fn)
      const = 0;
  // The content-security-policy hashes of one page.
  virtual std::vector<CspHash> page_hashes(std::string_view page) const = 0;
};

struct ServedAsset {
  std::string key;  // the key that matched
  Bytes bytes;
  std::string_view mime_type;
};

// Resolves a request path of the application's own origin through the route
// fallbacks: an empty path means "index.html"; otherwise the path is brought
// into key form (a leading '/', one '/' between the parts, empty parts
// dropped, so "/login/" is "/login") and looked up as it is, then with
// ".html", then with "/index.html" appended, and finally "index.html" is
// served. Nothing when not even that exists. Decodes the file: may take
// milliseconds for a large one. Any thread.
std::optional<ServedAsset> resolve_app_asset(const AssetProvider& provider, std::string_view path);

// The path of a request URI of the application's own origin
// ("scheme://authority/path?query#fragment"): what lies between the
// authority and the first '?', with the fragment dropped first; empty when
// the URI has none. The authority ends at the first '/' or '?'. The view
// points into `uri`.
std::string_view app_request_path(std::string_view uri);

// Content type of a served file, from the extension of its last path part
// looked up in k_app_page_types.
std::string_view mime_type_for_path(std::string_view path);

}  // namespace sash
