/*
 * Turns asset URIs into a decoded path and a raw query, and re-escapes paths for the upstream
 * request. It also rejects paths containing "..", picks the "v=" parameter out of a query and maps
 * file extensions to MIME types. asset_response builds each response with its fixed headers.
 * unhashed_request_line issues the warning lines for requests without a content hash, up to a
 * limit.
 */
#include "shell/src/assets/asset_request.h"

#include <algorithm>
#include <array>
#include <utility>

#include "sash/base/ascii.h"
#include "sash/base/utf8.h"
#include "sash/core/mime_types.h"

namespace quillmarch {

AssetRequest parse_asset_uri(std::string_view uri) {
  std::string_view rest = sash::without_fragment(uri);
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    auto authority_end = rest.find_first_of("/?");
    rest.remove_prefix(authority_end == std::string_view::npos ? rest.size() : authority_end);
  }
  std::string_view raw_path = rest;
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    raw_path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  // The path is decoded and then made valid UTF-8, while the query stays encoded. "/a%2Fb" becomes
  // "/a/b" here.
  std::string path = sash::to_valid_utf8(percent_decode(raw_path));
  // All leading slashes go, also those that were written as %2F.
  path.erase(0, std::min(path.find_first_not_of('/'), path.size()));
  return AssetRequest{std::move(path), std::string(query)};
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the '%'. A '%' too near the end, or followed by a
    // non-hex digit as in "%zz", is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = sash::hex_value(text[i + 1]);
      int lo = sash::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // The decoded byte can be anything, including '/', which is why leading slashes are
        // stripped only after decoding.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string upstream_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  // Bytes from 0x80 up and all other printable characters pass through unchanged.
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    // '#' (fragment), '?' (query), '%' (an escape), '\' (read as '/'), and
    // the controls and blanks the parser drops or trims at the ends.
    if (c <= 0x20 || c == '#' || c == '?' || c == '%' || c == '\\') {
      sash::append_percent_escape(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Any two dots in a row reject the path, also inside a name such as "x..png".
bool is_forbidden_path(std::string_view path) { return path.find("..") != std::string_view::npos; }

// Returns the value of the first '&'-separated piece that starts with "v=". "a=1&v=abc" gives
// "abc" and "v=" gives an empty value; "xv=1" or an empty query gives nothing. The result views
// the caller's query text.
std::optional<std::string_view> key_parameter(std::string_view query) {
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("v=")) return piece.substr(2);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string_view mime_for_extension(std::string_view path) {
  // The gameassets table, the program's own ("gltf" is served as binary
  // glTF); the app's pages use the framework's table.
  static constexpr std::array<sash::MimeType, 20> k_types{{
      {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},        {"webp", "image/webp"},
      {"avif", "image/avif"},        {"gif", "image/gif"},
      {"svg", "image/svg+xml"},      {"json", "application/json"},
      {"wasm", "application/wasm"},  {"ktx2", "image/ktx2"},
      {"gltf", "model/gltf-binary"}, {"glb", "model/gltf-binary"},
      {"webm", "video/webm"},        {"mp4", "video/mp4"},
      {"m4a", "audio/mp4"},          {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},          {"mp3", "audio/mpeg"},
      {"woff2", "font/woff2"},       {"basis", "application/octet-stream"},
  }};
  // The last dot wins, so "m.tar.gz" looks up "gz". Without any dot, the whole path is looked up
  // as the extension.
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  return sash::mime_type_in(k_types, ext);
}

sash::SchemeResponse asset_response(std::uint16_t status, std::string_view content_type,
                                    sash::Bytes body, AssetSource source) {
  sash::SchemeResponse response;
  response.status = status;
  // Every response allows any origin and declares no range support. It exposes X-Asset-Source, so
  // page scripts can read whether the body came from the store or from upstream.
  response.headers = {
      {"Content-Type", std::string(content_type)},
      {"Access-Control-Allow-Origin", "*"},
      {"Accept-Ranges", "none"},
      {"X-Asset-Source", source == AssetSource::store ? "store" : "upstream"},
      {"Access-Control-Expose-Headers", "X-Asset-Source"},
  };
  response.body = std::move(body);
  return response;
}

std::optional<std::string> unhashed_request_line(std::uint64_t n, std::string_view query,
                                                 std::string_view path) {
  // Calls numbered below k_unhashed_warning_limit each get a full line, and the call numbered
  // exactly at the limit gets one suppression notice. Later calls get nothing: with a limit of 3,
  // calls 0 to 2 warn and call 3 reports the suppression.
  if (n < k_unhashed_warning_limit) {
    std::string line = "[assetstore] NOT CACHEABLE \xE2\x80\x94 no content hash in `?";
    line.append(query);
    line.append("` for /");
    line.append(path);
    line.append(
        ". Proxied through; it will re-download every launch and the installer cannot satisfy it "
        "offline.");
    return line;
  }
  if (n == k_unhashed_warning_limit) {
    return std::string(
        "[assetstore] \xE2\x80\xA6"
        "further un-hashed asset requests suppressed");
  }
  return std::nullopt;
}

}  // namespace quillmarch
