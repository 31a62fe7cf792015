// Outside text in the scheme's standard-error lines. The warnings count
// against the process-wide limit of twelve, so this test has a program of
// its own.

#include "shell/src/assets/asset_scheme.h"

#include <gtest/gtest.h>

#include <string>

#include "sash/http/testing/loopback_server.h"
#include "shell/src/assets/testing/asset_scheme_fixture.h"

namespace quillmarch {
namespace {

constexpr std::string_view k_warning =
    "[assetstore] NOT CACHEABLE \xE2\x80\x94 no content hash in `?{}` for /{}. Proxied through; "
    "it will re-download every launch and the installer cannot satisfy it offline.\n";

// Paths and queries a frame chooses, and what they may put in a line: never
// a line end, a terminal sequence or broken UTF-8, only their escapes.
TEST(AssetSchemeLog, OutsideTextIsEscapedInEveryLine) {
  testing::ScratchDir dir("asset_scheme_log_test");
  auto host = sash::http::testing::LoopbackServer::start();
  ASSERT_TRUE(host.has_value()) << host.error();
  auto& server = **host;
  server.serve("/b/x%0D%0AX-Injected:%201.bin", {.body = "x"});
  server.serve("/%1B[2J.bin", {.body = "x"});
  server.serve("/q.bin", {.body = "x"});
  auto app = testing::start_scheme_app(dir.path() / "assetstore", server.base_url());
  ASSERT_FALSE(app->startup_error().has_value());

  struct Case {
    std::string uri;
    std::string lines;
  };
  const Case cases[] = {
      {"gameassets://localhost/b/x%0d%0aX-Injected:%201.bin",
       fmt::format(k_warning, "", "b/x\\x0D\\x0AX-Injected: 1.bin")},
      {"gameassets://localhost/%1b%5b2J.bin", fmt::format(k_warning, "", "\\x1B[2J.bin")},
      // The query is not decoded: its own bytes are escaped.
      {"gameassets://localhost/q.bin?e=\r\n[assetstore] forged\xFF",
       fmt::format(k_warning, "e=\\x0D\\x0A[assetstore] forged\\xFF", "q.bin")},
      // A failed download's message quotes the URL with the query.
      {"gameassets://localhost/missing.bin?v=0123456789&e=\r\nforged\xC2\x9B",
       "[assetstore] upstream 404 Not Found for " +
           server.url("/missing.bin?v=0123456789&e=\\x0D\\x0Aforged\\xC2\\x9B") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    ::testing::internal::CaptureStderr();
    auto r = app->request("gameassets", sash::SchemeRequest{"GET", c.uri, {}, {}});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.lines);
    EXPECT_NE(r.status, 403);
  }
}

}  // namespace
}  // namespace quillmarch
