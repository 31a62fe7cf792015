/*
 * Drives handle_asset_request end to end: a loopback HTTP server plays the asset host, and a
 * scratch directory holds the store root. The fixture starts the server first, then an app pointed
 * at the server's base URL. Each test sends requests through get and then checks the status,
 * headers and body of the answer, the targets the host received, and the files that exist below
 * the root. Tests find or seed a blob by its key through blob_path, so they never write the
 * store's layout out by hand, apart from the one expected listing.
 */
#include "shell/src/assets/asset_scheme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "sash/http/testing/loopback_server.h"
#include "sash/testing/files.h"
#include "shell/src/assets/asset_request.h"
#include "shell/src/assets/blob_store.h"
#include "shell/src/assets/testing/asset_scheme_fixture.h"

namespace quillmarch {
namespace {

namespace fs = std::filesystem;
using sash::Header;
using sash::SchemeRequest;
using sash::SchemeResponse;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Ten-character keys that the store takes; the unhashed test below shows that the nine-character
// "012345678" is not taken as a key.
constexpr std::string_view k_key = "0123456789";
constexpr std::string_view k_key2 = "abcdefABCD";

// Turns a body into a string so it can be compared with the expected text and printed.
std::string text(const sash::Bytes& b) { return {b.begin(), b.end()}; }

using sash::testing::read_file;

// Creates the parent directories so a blob can be seeded before the store has written anything;
// binary mode keeps the body byte for byte, and an empty body still leaves an empty file.
void write_file(const fs::path& p, std::string_view body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// Every regular file and link below `dir`, relative to it.
std::vector<std::string> files_below(const fs::path& dir) {
  // Directories are skipped, so the store's own subdirectories never change the count that
  // RequestTable compares; a link counts even when its target is not a regular file.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  }
  return out;
}

std::string header(const SchemeResponse& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return "<none>";
}

// The five headers of every built answer, in order.
::testing::Matcher<std::vector<Header>> asset_headers(std::string content_type,
                                                      std::string source) {
  // Order matters to ElementsAre, so this also checks the fixed header order that asset_response
  // promises.
  return ElementsAre(Header{"Content-Type", std::move(content_type)},
                     Header{"Access-Control-Allow-Origin", "*"}, Header{"Accept-Ranges", "none"},
                     Header{"X-Asset-Source", std::move(source)},
                     Header{"Access-Control-Expose-Headers", "X-Asset-Source"});
}

class AssetSchemeTest : public ::testing::Test {
 protected:
  // The server must run before the app, because the app is given its base URL; a failed ASSERT
  // here ends the test before its body runs.
  void SetUp() override {
    auto server = sash::http::testing::LoopbackServer::start();
    ASSERT_TRUE(server.has_value()) << server.error();
    m_host = std::move(*server);
    m_app = testing::start_scheme_app(root(), m_host->base_url());
    ASSERT_FALSE(m_app->startup_error().has_value()) << *m_app->startup_error();
  }
  // On failure the scratch directory is kept so the store's files can be inspected; the app is
  // reset here, while the host and the directory still exist.
  void TearDown() override {
    if (HasFailure()) m_dir.keep();
    m_app.reset();
  }

  // The method parameter lets the HEAD and OPTIONS test reuse the GET path.
  SchemeResponse get(std::string uri, std::string method = "GET") {
    return m_app->request("gameassets", SchemeRequest{std::move(method), std::move(uri), {}, {}});
  }
  fs::path root() const { return m_dir.path() / "assetstore"; }
  // Where the store keeps the blob of `key`; for k_key this is "blobs/01/0123456789" below root().
  fs::path blob(std::string_view key) const { return blob_path(root(), key); }

  testing::ScratchDir m_dir{"asset_scheme_test"};
  std::unique_ptr<sash::http::testing::LoopbackServer> m_host;
  std::unique_ptr<sash::testing::TestApp> m_app;
};

// With no store root the app registers no AssetStore, so every URI gets the bare 503, including a
// traversal and the empty text.
TEST(AssetSchemeBeforeSetup, Answers503WithoutLookingAtTheUri) {
  auto app = testing::start_scheme_app(std::nullopt);
  for (const char* uri :
       {"gameassets://localhost/a.png?v=0123456789", "gameassets://localhost/../../etc/passwd",
        "gameassets://localhost/%2E%2E", ""}) {
    auto r = app->request("gameassets", SchemeRequest{"GET", uri, {}, {}});
    EXPECT_EQ(r.status, 503) << uri;
    EXPECT_THAT(r.headers, IsEmpty()) << uri;
    EXPECT_THAT(r.body, IsEmpty()) << uri;
  }
}

// Each URI decodes to a path that holds "..": an encoded dot, a bare "..", or "//.." once its
// leading slashes go. The host sees no request and no file appears, which shows the refusal comes
// before any task.
TEST_F(AssetSchemeTest, DoubleDotAfterDecodingIsRefusedWithoutATask) {
  for (const char* uri :
       {"gameassets://localhost/%2E%2E/secret.png?v=0123456789", "gameassets://localhost/a..b.png",
        "gameassets://localhost/x/../y.png", "gameassets://localhost/.%2e/y.png",
        "http://gameassets.localhost/..%2Fy.png", "gameassets://localhost//..",
        "gameassets://localhost/%2e%2e/x"}) {
    auto r = get(uri);
    EXPECT_EQ(r.status, 403) << uri;
    EXPECT_THAT(r.headers, IsEmpty()) << uri;
    EXPECT_THAT(r.body, IsEmpty()) << uri;
  }
  EXPECT_EQ(m_host->requests(), 0u);
  EXPECT_THAT(files_below(root()), IsEmpty());
}

// What reaches the asset host, whether a key was taken (only a keyed request
// leaves a blob), and the content type of the answer.
TEST_F(AssetSchemeTest, RequestTable) {
  struct Case {
    const char* uri;
    const char* upstream_target;
    std::optional<std::string_view> stored_key;
    const char* content_type;
  };
  const Case cases[] = {
      // Leading slashes, also an encoded first one, are not sent upstream.
      {"gameassets://localhost///many.png?v=0123456789", "/many.png?v=0123456789", k_key,
       "image/png"},
      {"gameassets://localhost/%2Fenc.png?v=abcdefABCD", "/enc.png?v=abcdefABCD", k_key2,
       "image/png"},
      // The Windows form addresses the same asset.
      {"http://gameassets.localhost/ui/logo.avif?v=1111111111&e=179",
       "/ui/logo.avif?v=1111111111&e=179", "1111111111", "image/avif"},
      // The key first, last or in the middle; the query goes up as received.
      {"gameassets://localhost/k1.json?e=1&v=2222222222", "/k1.json?e=1&v=2222222222", "2222222222",
       "application/json"},
      {"gameassets://localhost/k2.json?e=1&v=3333333333.4444444444&f=2",
       "/k2.json?e=1&v=3333333333.4444444444&f=2", "3333333333.4444444444", "application/json"},
      // A refused first "v=" hides a valid second one: no key.
      {"gameassets://localhost/u1.png?v=xyz&v=5555555555", "/u1.png?v=xyz&v=5555555555",
       std::nullopt, "image/png"},
      // An encoded dot makes the key invalid: no key.
      {"gameassets://localhost/u2.png?v=6666666666%2E7777777777",
       "/u2.png?v=6666666666%2E7777777777", std::nullopt, "image/png"},
      // Empty query, none, no "v=", bare "v=".
      {"gameassets://localhost/u3.PNG?", "/u3.PNG", std::nullopt, "image/png"},
      {"gameassets://localhost/u4.tar.json", "/u4.tar.json", std::nullopt, "application/json"},
      {"gameassets://localhost/u5.?e=1", "/u5.?e=1", std::nullopt, "application/octet-stream"},
      {"gameassets://localhost/assets/readme?v=", "/assets/readme?v=", std::nullopt,
       "application/octet-stream"},
      {"gameassets://localhost/release.2/readme?V=8888888888", "/release.2/readme?V=8888888888",
       std::nullopt, "application/octet-stream"},
      {"gameassets://localhost/m.gltf?v=9999999999", "/m.gltf?v=9999999999", "9999999999",
       "model/gltf-binary"},
      {"gameassets://localhost/m.glb?v=aaaaaaaaaa", "/m.glb?v=aaaaaaaaaa", "aaaaaaaaaa",
       "model/gltf-binary"},
      {"gameassets://localhost/t.basis?v=bbbbbbbbbb", "/t.basis?v=bbbbbbbbbb", "bbbbbbbbbb",
       "application/octet-stream"},
      // A fragment ends the URI: it is neither part of the key nor of the
      // path, and never goes upstream.
      {"gameassets://localhost/f1.png?v=cccccccccc#frag", "/f1.png?v=cccccccccc", "cccccccccc",
       "image/png"},
      {"gameassets://localhost/q.svg#frag", "/q.svg", std::nullopt, "image/svg+xml"},
      {"gameassets://localhost/f2.webm#t=10?v=dddddddddd", "/f2.webm", std::nullopt, "video/webm"},
      // The decoded path goes up encoded again: the host sees the path the
      // page asked for, not a second decoding of it, and none of its bytes
      // becomes a fragment, a query or a separator.
      {"gameassets://localhost/a%20b.png", "/a%20b.png", std::nullopt, "image/png"},
      {"gameassets://localhost/a%2541.png?v=eeeeeeeeee", "/a%2541.png?v=eeeeeeeeee", "eeeeeeeeee",
       "image/png"},
      {"gameassets://localhost/a%23b.png", "/a%23b.png", std::nullopt, "image/png"},
      {"gameassets://localhost/a%3Fb.png?e=1", "/a%3Fb.png?e=1", std::nullopt, "image/png"},
      {"gameassets://localhost/d%5Ce.png", "/d%5Ce.png", std::nullopt, "image/png"},
      {"gameassets://localhost/t%09n%0Ar%0D.png", "/t%09n%0Ar%0D.png", std::nullopt, "image/png"},
      {"gameassets://localhost/end%20", "/end%20", std::nullopt, "application/octet-stream"},
      {"gameassets://localhost/d/%C3%A9.png", "/d/%C3%A9.png", std::nullopt, "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    std::string target = c.upstream_target;
    // The body is unique to each case, so a stored blob can only match the case that wrote it.
    std::string body = "body of " + target;
    // The host's own content type is never passed on.
    m_host->serve(target.substr(0, target.find('?')),
                  {.headers = {{"Content-Type", "text/html"}}, .body = body});
    auto before = files_below(root()).size();
    auto r = get(c.uri);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(text(r.body), body);
    EXPECT_THAT(r.headers, asset_headers(c.content_type, "upstream"));
    // back() is the most recent target the host received, which here is this case's download.
    EXPECT_EQ(m_host->received().back().target, target);
    if (c.stored_key) {
      ASSERT_TRUE(fs::is_regular_file(blob(*c.stored_key)));
      EXPECT_EQ(read_file(blob(*c.stored_key)), body);
      EXPECT_EQ(files_below(root()).size(), before + 1);
    } else {
      EXPECT_EQ(files_below(root()).size(), before);
    }
  }
}

// The first request downloads and stores the asset; the next three come from the store, so the
// host's count stays at 1.
TEST_F(AssetSchemeTest, KeyedMissIsStoredAndTheNextRequestIsServedFromTheStore) {
  m_host->serve("/a/b.webp", {.body = "pixels"});
  auto first = get("gameassets://localhost/a/b.webp?v=0123456789");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(header(first, "X-Asset-Source"), "upstream");
  EXPECT_EQ(read_file(blob(k_key)), "pixels");
  ASSERT_EQ(m_host->requests(), 1u);

  // The key alone selects the blob: another path with the same key is the
  // same asset, typed by its own path.
  for (const char* uri : {"gameassets://localhost/a/b.webp?v=0123456789",
                          "gameassets://localhost/a/b.webp?v=0123456789#sprite",
                          "gameassets://localhost/other.json?e=2&v=0123456789"}) {
    auto again = get(uri);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(text(again.body), "pixels");
    // The expected type comes from each URI's own path, through the same parsing the handler uses:
    // ".webp" twice, then ".json".
    EXPECT_THAT(again.headers,
                asset_headers(std::string(mime_for_extension(parse_asset_uri(uri).path)), "store"));
  }
  EXPECT_EQ(m_host->requests(), 1u);
}

// An empty blob still counts as present: it is served as 200 with an empty body, and nothing is
// downloaded.
TEST_F(AssetSchemeTest, EmptyBlobIsServedAsStored) {
  write_file(blob(k_key), "");
  auto r = get("gameassets://localhost/empty.bin?v=0123456789");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, IsEmpty());
  EXPECT_EQ(header(r, "X-Asset-Source"), "store");
  EXPECT_EQ(m_host->requests(), 0u);
}

// The method is not looked at: HEAD and OPTIONS get the whole body and the same headers as GET.
TEST_F(AssetSchemeTest, HeadAndOptionsAreServedLikeGet) {
  write_file(blob(k_key), "whole body");
  for (const char* method : {"HEAD", "OPTIONS"}) {
    auto r = get("gameassets://localhost/x.png?v=0123456789", method);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(text(r.body), "whole body") << method;
    EXPECT_THAT(r.headers, asset_headers("image/png", "store")) << method;
  }
}

// The blob is a link to /proc/self/mem: a regular file to the existence test
// whose every read fails (EIO), also for root, who can read any mode bits.
void make_unreadable_blob(const fs::path& blob_file) {
  fs::create_directories(blob_file.parent_path());
  fs::create_symlink("/proc/self/mem", blob_file);
}

TEST_F(AssetSchemeTest, UnreadableBlobIsRemovedAndDownloadedAgain) {
  make_unreadable_blob(blob(k_key));
  // A precondition of the test: the store's existence check has to see the link as a blob before
  // the request is made.
  ASSERT_TRUE(existing_blob(m_app->handle().state<AssetStore>()->root(), k_key).has_value());
  m_host->serve("/u.png", {.body = "fresh"});
  auto r = get("gameassets://localhost/u.png?v=0123456789");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(text(r.body), "fresh");
  EXPECT_EQ(header(r, "X-Asset-Source"), "upstream");
  // The link has been replaced by a regular file holding the new download.
  EXPECT_FALSE(fs::is_symlink(blob(k_key)));
  EXPECT_EQ(read_file(blob(k_key)), "fresh");
  EXPECT_EQ(m_host->requests(), 1u);
}

TEST_F(AssetSchemeTest, UnreadableBlobWhoseDownloadFailsIsGoneAfterThe404) {
  make_unreadable_blob(blob(k_key));
  auto r = get("gameassets://localhost/gone.png?v=0123456789");
  EXPECT_EQ(r.status, 404);
  // symlink_status looks at the link itself, not its target, which always exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(blob(k_key))));
}

// A failed download still carries the five headers, with "text/plain" and "upstream", an empty
// body and no blob left behind.
TEST_F(AssetSchemeTest, FailedDownloadIs404WithTheMessageOnStandardError) {
  ::testing::internal::CaptureStderr();
  auto r = get("gameassets://localhost/missing.png?v=0123456789");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 404);
  EXPECT_THAT(r.body, IsEmpty());
  EXPECT_THAT(r.headers, asset_headers("text/plain", "upstream"));
  EXPECT_THAT(err, ::testing::HasSubstr(fmt::format(
                       "[assetstore] upstream 404 Not Found for {}/missing.png?v=0123456789\n",
                       m_host->base_url())));
  EXPECT_FALSE(fs::exists(blob(k_key)));
}

// No query, a bare "v=" and a nine-character value are each unhashed. All three go to the host,
// even though a blob for k_key exists, and the seeded file is the only one left, unchanged.
TEST_F(AssetSchemeTest, UnhashedRequestNeverReadsOrWritesTheStore) {
  write_file(blob(k_key), "stored");
  m_host->serve("/same.png", {.body = "from the host"});
  for (const char* uri : {"gameassets://localhost/same.png", "gameassets://localhost/same.png?v=",
                          "gameassets://localhost/same.png?v=012345678"}) {
    auto r = get(uri);
    EXPECT_EQ(text(r.body), "from the host") << uri;
    EXPECT_EQ(header(r, "X-Asset-Source"), "upstream") << uri;
  }
  EXPECT_EQ(m_host->requests(), 3u);
  EXPECT_THAT(files_below(root()), ElementsAre(fs::path("blobs/01/0123456789").string()));
  EXPECT_EQ(read_file(blob(k_key)), "stored");
}

// Odd URIs are answered with a real status (a dropped responder would
// answer 500), once, and concurrent callers all get their own answer.
TEST_F(AssetSchemeTest, EveryRequestIsAnsweredExactlyOnce) {
  // Serving "/" lets the URIs whose decoded path is empty get a 200 from the host.
  m_host->serve("/", {.body = "root"});
  const std::vector<std::string> uris = {"",
                                         "%",
                                         "gameassets://",
                                         "gameassets://localhost",
                                         "gameassets://localhost?",
                                         "\xFF\xFE://\x80/%FF%FE?v=\xFF",
                                         "gameassets://localhost/%",
                                         "gameassets://localhost/%%2E%2E",
                                         std::string(10000, '/'),
                                         "gameassets://localhost/" + std::string(300, '%'),
                                         "gameassets://localhost/a?v=0123456789&v=0123456789",
                                         std::string("gameassets://localhost/nul\0byte.png", 35)};
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> calls(uris.size(), 0);
  std::vector<std::uint16_t> statuses(uris.size(), 0);
  int answered = 0;
  // Calling handle_asset_request directly puts every request in flight at once, and each responder
  // records its own call under the mutex.
  auto app = m_app->handle();
  for (std::size_t i = 0; i < uris.size(); ++i) {
    handle_asset_request(app, SchemeRequest{"GET", uris[i], {}, {}},
                         sash::SchemeResponder([&, i](const SchemeResponse& r) {
                           std::lock_guard lock(mutex);
                           ++calls[i];
                           statuses[i] = r.status;
                           ++answered;
                           cv.notify_all();
                         }));
  }
  {
    std::unique_lock lock(mutex);
    // If any responder is never called within 30 seconds, the wait times out and the ASSERT fails.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30),
                            [&] { return answered == static_cast<int>(uris.size()); }));
  }
  for (std::size_t i = 0; i < uris.size(); ++i) {
    EXPECT_EQ(calls[i], 1) << ::testing::PrintToString(uris[i]);
    // A 500 would mean a responder was dropped; 503 cannot happen because the store is registered.
    EXPECT_THAT(statuses[i], ::testing::AnyOf(200, 403, 404)) << ::testing::PrintToString(uris[i]);
  }
}

}  // namespace
}  // namespace quillmarch
