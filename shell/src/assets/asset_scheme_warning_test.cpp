// The count of un-hashed requests is process-wide and never reset, so this
// test has a program of its own.

#include "shell/src/assets/asset_scheme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sash/http/testing/loopback_server.h"
#include "shell/src/assets/testing/asset_scheme_fixture.h"

namespace quillmarch {
namespace {

constexpr std::string_view k_warning_start = "[assetstore] NOT CACHEABLE";
constexpr std::string_view k_suppressed =
    "[assetstore] \xE2\x80\xA6"
    "further un-hashed asset requests suppressed";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Sends all requests at once and waits for every answer.
void request_all(sash::testing::TestApp& app, const std::vector<std::string>& uris) {
  std::vector<std::future<sash::SchemeResponse>> answers;
  answers.reserve(uris.size());
  for (const auto& uri : uris) {
    answers.push_back(app.request_async("gameassets", sash::SchemeRequest{"GET", uri, {}, {}}));
  }
  for (auto& a : answers)
    ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(UnhashedWarnings, TwelveWarningsAndOneSuppressionLineUnderConcurrency) {
  testing::ScratchDir dir("asset_scheme_warning_test");
  auto host = sash::http::testing::LoopbackServer::start();
  ASSERT_TRUE(host.has_value()) << host.error();
  (*host)->serve("/k.png", {.body = "k"});
  (*host)->serve("/u.png", {.body = "u"});
  auto app = testing::start_scheme_app(dir.path() / "assetstore", (*host)->base_url());
  ASSERT_FALSE(app->startup_error().has_value());

  ::testing::internal::CaptureStderr();
  // Keyed and refused requests do not count.
  std::vector<std::string> uncounted;
  for (int i = 0; i < 8; ++i) {
    uncounted.push_back(fmt::format("gameassets://localhost/k.png?v=012345678{}", i));
    uncounted.push_back(fmt::format("gameassets://localhost/a..{}.png", i));
  }
  request_all(*app, uncounted);
  // Exactly thirteen counted ones at once: twelve warnings, then the
  // suppression line, whichever order the tasks run in.
  std::vector<std::string> counted;
  counted.reserve(13);
  for (int i = 0; i < 13; ++i)
    counted.push_back(fmt::format("gameassets://localhost/u.png?n={}", i));
  request_all(*app, counted);
  auto after_thirteen = lines_of(::testing::internal::GetCapturedStderr());

  ::testing::internal::CaptureStderr();
  std::vector<std::string> more(40, "gameassets://localhost///u.png");
  request_all(*app, more);
  auto later = lines_of(::testing::internal::GetCapturedStderr());

  std::set<std::string> queries;
  int suppressed = 0;
  for (const auto& line : after_thirteen) {
    if (line.starts_with(k_warning_start)) {
      EXPECT_THAT(line, ::testing::EndsWith(
                            "` for /u.png. Proxied through; it will re-download every launch and "
                            "the installer cannot satisfy it offline."));
      queries.insert(line);
    } else if (line == k_suppressed) {
      ++suppressed;
    }
  }
  EXPECT_EQ(queries.size(), 12u);  // twelve distinct requests, each warned once
  EXPECT_EQ(suppressed, 1);
  for (const auto& line : later) {
    EXPECT_FALSE(line.starts_with("[assetstore] NOT CACHEABLE") || line == k_suppressed) << line;
  }
}

}  // namespace
}  // namespace quillmarch
