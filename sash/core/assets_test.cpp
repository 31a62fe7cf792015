/*
 * Tests the route fallbacks, the cutting of the path from a request URI, and the content types,
 * against a provider held in a map.
 */
#include "sash/core/assets.h"

#include <gtest/gtest.h>

#include <map>

namespace sash {
namespace {

// An in-memory provider: get copies the stored text into fresh bytes and answers nothing for an
// unknown key. for_each and page_hashes do nothing, since these tests only resolve.
class MapProvider final : public AssetProvider {
 public:
  explicit MapProvider(std::map<std::string, std::string> files) : m_files(std::move(files)) {}
  std::optional<Bytes> get(std::string_view key) const override {
    auto it = m_files.find(std::string(key));
    if (it == m_files.end()) return std::nullopt;
    return Bytes(it->second.begin(), it->second.end());
  }
  void for_each(
      const std::function<void(std::string_view, std::span<const std::uint8_t>)>&) const override {}
  std::vector<CspHash> page_hashes(std::string_view) const override { return {}; }

 private:
  std::map<std::string, std::string> m_files;
};

TEST(RouteFallbacks, ResolveInTheDocumentedOrder) {
  // Both "/play" and "/play.html" exist, so the route "/play" proves that the key as given is
  // tried before its ".html" form.
  MapProvider p({{"/index.html", "start"},
                 {"/play.html", "play"},
                 {"/play", "never-a-key"},  // shadowed only if looked up first
                 {"/docs/index.html", "docs"},
                 {"/login.html", "login"},
                 {"/a.js", "script"}});
  struct Case {
    std::string_view path;
    std::string_view key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/play", "/play"},
      {"/play.html", "/play.html"},
      {"/docs", "/docs/index.html"},
      {"/a.js", "/a.js"},
      {"a.js", "/a.js"},
      {"/missing", "/index.html"},
      {"/INDEX.html", "/index.html"},  // not a key: falls back to the start page
      // Empty parts go before the fallbacks: a trailing or doubled slash
      // reaches the same file as the plain route.
      {"/login", "/login.html"},
      {"/login/", "/login.html"},
      {"/play/", "/play"},
      {"//play//", "/play"},
      {"/docs/", "/docs/index.html"},
      {"//a.js", "/a.js"},
      {"//", "/index.html"},
  };
  // ASSERT stops at the first unresolved path, before served is dereferenced.
  for (const auto& c : cases) {
    auto served = resolve_app_asset(p, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
  }
}

// With no key "/play", the route falls to "/play.html" and takes text/html from the matched key
// rather than from the request.
TEST(RouteFallbacks, HtmlSuffixReachesPageForRoutePath) {
  MapProvider p({{"/index.html", "start"}, {"/play.html", "play"}});
  auto served = resolve_app_asset(p, "/play");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, "/play.html");
  EXPECT_EQ(served->mime_type, "text/html");
}

// Without "/index.html" the last fallback fails too, so a miss yields nothing.
TEST(RouteFallbacks, NothingWithoutStartPage) {
  MapProvider p(std::map<std::string, std::string>{{"/a.js", "x"}});
  EXPECT_FALSE(resolve_app_asset(p, "/b.js"));
}

// A URI without a scheme, such as "/login/", is returned whole with its trailing slash; key form
// is applied only later.
TEST(AppRequestPath, BetweenTheAuthorityAndTheQueryOrFragment) {
  struct Case {
    std::string_view uri, path;
  } cases[] = {
      {"sash://localhost/play", "/play"},
      {"sash://localhost/play?x=1", "/play"},
      {"sash://localhost/a.svg#frag", "/a.svg"},
      {"sash://localhost/a.svg?x=1#frag", "/a.svg"},
      {"sash://localhost/a#b?c", "/a"},
      {"sash://localhost", ""},
      {"sash://localhost/", "/"},
      // A '/' inside the query or the fragment is no path.
      {"sash://localhost?next=/a.js", ""},
      {"sash://localhost#/a.js", ""},
      {"/login/", "/login/"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_request_path(c.uri), c.path) << c.uri;
}

// Only the last dot of the last part counts, in any letter case: "x.play.json" is JSON, ".JS" is
// script, and "release.2/readme" has no extension.
TEST(MimeTypes, FromExtension) {
  struct Case {
    std::string_view path, type;
  } cases[] = {
      {"/x.wasm", "application/wasm"},
      {"/_next/static/media/SimWorker.6f1ef479.ts", "text/javascript"},
      {"/a.JS", "text/javascript"},
      {"/a.css", "text/css"},
      {"/a.woff2", "font/woff2"},
      {"/maps/x.play.json", "application/json"},
      {"/release.2/readme", "application/octet-stream"},
      {"/index.html", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for_path(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace sash
