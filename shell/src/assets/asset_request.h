#pragma once

// The text side of the "gameassets" scheme: reading a request URI, choosing
// the key parameter, content types and the answers' fixed form. Pure and
// dependency-free (no I/O, no runtime), so the fuzzers can build it alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sash/core/scheme.h"

namespace quillmarch {

// The two texts of a request URI that the scheme reads.
struct AssetRequest {
  // Percent-decoded, invalid UTF-8 replaced by U+FFFD, every leading '/'
  // removed. May be empty.
  std::string path;
  // Everything after the first '?' up to any '#', exactly as received;
  // empty without one.
  std::string query;
};

// Splits `uri` ("scheme://authority/path?query#fragment", in any origin
// form) into the asset path and the query; the fragment is dropped first.
// The authority ends at the first '/' or '?'; a text without "://" is read
// as a path with an optional query. Never fails.
AssetRequest parse_asset_uri(std::string_view uri);

// Each '%' followed by two hex digits (either case) becomes that byte; any
// other '%' passes through unchanged.
std::string percent_decode(std::string_view text);

// A decoded `path` as it goes into the asset host's URL. The bytes the URL
// parser would read as structure or decode once more ('#', '?', '%', '\',
// controls and blanks) are percent-encoded again, so the host sees the path
// the page asked for: "a%2541.png" is asked for, decoded to "a%41.png", and
// sent as "a%2541.png", not as "a%41.png" (which the host reads as "aA.png").
std::string upstream_path(std::string_view path);

// True when the decoded path must be refused: it holds ".." anywhere, not
// only as a whole segment.
bool is_forbidden_path(std::string_view path);

// The value of the first '&'-separated piece of `query` that begins with
// "v=" (case-sensitive), not decoded, possibly empty; none when no piece
// does. Later "v=" pieces are never looked at. The view points into `query`.
std::optional<std::string_view> key_parameter(std::string_view query);

// The content type for the extension of `path` (the text after its last
// '.', or the whole path without one), ASCII-lower-cased. Unknown:
// "application/octet-stream".
std::string_view mime_for_extension(std::string_view path);

enum class AssetSource { store, upstream };

// A complete answer: `status`, then exactly "Content-Type",
// "Access-Control-Allow-Origin", "Accept-Ranges", "X-Asset-Source" and
// "Access-Control-Expose-Headers" in that order, then `body`.
sash::SchemeResponse asset_response(std::uint16_t status, std::string_view content_type,
                                    sash::Bytes body, AssetSource source);

// The bare refusals: no headers, empty body.
inline constexpr std::uint16_t k_status_forbidden = 403;
inline constexpr std::uint16_t k_status_unavailable = 503;

// The lines an un-hashed request writes: the n-th (from 0) such request of a
// process gets the warning for n < 12, the suppression line for n == 12, and
// nothing after that.
inline constexpr std::uint64_t k_unhashed_warning_limit = 12;
std::optional<std::string> unhashed_request_line(std::uint64_t n, std::string_view query,
                                                 std::string_view path);

}  // namespace quillmarch
