#include "shell/src/assets/asset_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmarch {
namespace {

struct UriCase {
  const char* uri;
  const char* path;
  const char* query;
};

TEST(ParseAssetUri, PathAndQueryOfEitherOriginForm) {
  const UriCase cases[] = {
      {"gameassets://localhost/assets/ui/logo.avif?v=dd50c2ab66&e=179", "assets/ui/logo.avif",
       "v=dd50c2ab66&e=179"},
      {"http://gameassets.localhost/assets/ui/logo.avif?v=dd50c2ab66&e=179", "assets/ui/logo.avif",
       "v=dd50c2ab66&e=179"},
      // The authority never becomes part of the path.
      {"gameassets://localhost", "", ""},
      {"gameassets://localhost?v=0123456789", "", "v=0123456789"},
      {"gameassets://localhost/", "", ""},
      // Every leading slash goes, also one written as %2F.
      {"gameassets://localhost///a/b.png", "a/b.png", ""},
      {"gameassets://localhost/%2Fa.png", "a.png", ""},
      {"gameassets://localhost/%2F%2f/a.png", "a.png", ""},
      // Inner slashes stay, also doubled ones.
      {"gameassets://localhost/a//b.png", "a//b.png", ""},
      // The query is taken as received: no decoding, a second '?' kept.
      {"gameassets://localhost/a.png?v=01234%2E5678&x=%20?y", "a.png", "v=01234%2E5678&x=%20?y"},
      {"gameassets://localhost/a.png?", "a.png", ""},
      // Percent escapes in the path: either case of hex; anything else stays.
      {"gameassets://localhost/a%20b%2e%2Epng", "a b..png", ""},
      {"gameassets://localhost/100%.png", "100%.png", ""},
      {"gameassets://localhost/%zz%4", "%zz%4", ""},
      {"gameassets://localhost/x%", "x%", ""},
      // A '?' written as %3F is part of the path, not the start of a query.
      {"gameassets://localhost/a%3Fv=0123456789", "a?v=0123456789", ""},
      // Decoded bytes that are not UTF-8 become U+FFFD.
      {"gameassets://localhost/%FF.png", "\xEF\xBF\xBD.png", ""},
      {"gameassets://localhost/caf%C3%A9.png", "caf\xC3\xA9.png", ""},
      // Without "://" the text is a path with an optional query.
      {"/a.png?v=1", "a.png", "v=1"},
      // The first '#' ends the URI: nothing after it is path or query.
      {"gameassets://localhost/a.png?v=0123456789#frag", "a.png", "v=0123456789"},
      {"http://gameassets.localhost/a.png?v=0123456789&e=1#t=10", "a.png", "v=0123456789&e=1"},
      {"gameassets://localhost/q.svg#frag", "q.svg", ""},
      {"gameassets://localhost/a.png#x?v=0123456789", "a.png", ""},
      {"gameassets://localhost#x/a.png", "", ""},
      {"gameassets://localhost/a.png?#", "a.png", ""},
      {"/a.png#f", "a.png", ""},
      // An escaped '#' is a character of the path.
      {"gameassets://localhost/a%23b.png", "a#b.png", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_asset_uri(c.uri);
    EXPECT_EQ(r.path, c.path) << c.uri;
    EXPECT_EQ(r.query, c.query) << c.uri;
  }
}

TEST(IsForbiddenPath, DoubleDotAnywhere) {
  EXPECT_TRUE(is_forbidden_path(".."));
  EXPECT_TRUE(is_forbidden_path("a/../b"));
  EXPECT_TRUE(is_forbidden_path("a..b.png"));
  EXPECT_TRUE(is_forbidden_path("a/b.."));
  EXPECT_FALSE(is_forbidden_path("a/.b/c.d.png"));
  EXPECT_FALSE(is_forbidden_path(""));
}

TEST(KeyParameter, FirstVPieceOnly) {
  struct Case {
    const char* query;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"v=0123456789", "0123456789"},
      {"e=1&v=0123456789", "0123456789"},
      {"e=1&v=0123456789&f=2", "0123456789"},
      // The first "v=" piece decides even when a later one would be better.
      {"v=nope&v=0123456789", "nope"},
      {"v=&v=0123456789", ""},
      {"v=", ""},
      {"", std::nullopt},
      {"e=1", std::nullopt},
      {"V=0123456789", std::nullopt},  // case-sensitive
      {"v", std::nullopt},
      {"vv=0123456789", std::nullopt},
      {"&&v=01234%2E5678", "01234%2E5678"},  // not decoded
  };
  for (const auto& c : cases) EXPECT_EQ(key_parameter(c.query), c.want) << c.query;
}

TEST(MimeForExtension, TableAndEdges) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.png", "image/png"},
      {"a.PNG", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JpEg", "image/jpeg"},
      {"a.webp", "image/webp"},
      {"a.avif", "image/avif"},
      {"a.gif", "image/gif"},
      {"a.svg", "image/svg+xml"},
      {"a.json", "application/json"},
      {"backup.tar.json", "application/json"},
      {"a.wasm", "application/wasm"},
      {"a.ktx2", "image/ktx2"},
      {"a.gltf", "model/gltf-binary"},
      {"a.glb", "model/gltf-binary"},
      {"a.webm", "video/webm"},
      {"a.mp4", "video/mp4"},
      {"a.m4a", "audio/mp4"},
      {"a.wav", "audio/wav"},
      {"a.ogg", "audio/ogg"},
      {"a.mp3", "audio/mpeg"},
      {"a.woff2", "font/woff2"},
      {"a.basis", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"assets/readme", "application/octet-stream"},
      {"png", "image/png"},  // no dot: the whole path is the extension
      {"release.2/readme", "application/octet-stream"},
      {"a.pngx", "application/octet-stream"},
      {"a.woff2x", "application/octet-stream"},
      {"a.p\xC3\x89ng", "application/octet-stream"},  // only ASCII letters are lowered
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(mime_for_extension(path), want) << path;
}

TEST(AssetResponse, FiveHeadersInOrderWhateverTheStatus) {
  using sash::Header;
  for (auto source : {AssetSource::store, AssetSource::upstream}) {
    for (std::uint16_t status : {200, 404}) {
      auto r = asset_response(status, "image/png", sash::Bytes{1, 2, 3}, source);
      EXPECT_EQ(r.status, status);
      EXPECT_EQ(r.body, (sash::Bytes{1, 2, 3}));
      EXPECT_THAT(r.headers,
                  testing::ElementsAre(
                      Header{"Content-Type", "image/png"},
                      Header{"Access-Control-Allow-Origin", "*"}, Header{"Accept-Ranges", "none"},
                      Header{"X-Asset-Source", source == AssetSource::store ? "store" : "upstream"},
                      Header{"Access-Control-Expose-Headers", "X-Asset-Source"}));
    }
  }
}

TEST(UnhashedRequestLine, TwelveWarningsThenOneSuppressionLine) {
  EXPECT_EQ(unhashed_request_line(0, "", "a/b.png"),
            "[assetstore] NOT CACHEABLE \xE2\x80\x94 no content hash in `?` for /a/b.png. Proxied "
            "through; it will re-download every launch and the installer cannot satisfy it "
            "offline.");
  EXPECT_EQ(unhashed_request_line(11, "e=1", "x"),
            "[assetstore] NOT CACHEABLE \xE2\x80\x94 no content hash in `?e=1` for /x. Proxied "
            "through; it will re-download every launch and the installer cannot satisfy it "
            "offline.");
  EXPECT_EQ(unhashed_request_line(12, "e=1", "x"),
            "[assetstore] \xE2\x80\xA6"
            "further un-hashed asset requests suppressed");
  EXPECT_EQ(unhashed_request_line(13, "e=1", "x"), std::nullopt);
  EXPECT_EQ(unhashed_request_line(~std::uint64_t{0}, "", ""), std::nullopt);
}

}  // namespace
}  // namespace quillmarch
