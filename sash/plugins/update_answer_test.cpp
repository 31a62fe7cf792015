/*
 * Checks the updater's pure helpers on fixed inputs: endpoint templates, the https rule, the
 * settings object and both forms of the host's answer. The settings tests use a Base64 public-key
 * file made with the minisign tool. The failure tables pair each bad input with a word its message
 * must contain, so the tests show which member a message names without fixing the whole text.
 */
#include "sash/plugins/update_answer.h"

#include <gtest/gtest.h>

namespace sash::plugins::updater {
namespace {

// Base64 of a real public-key file (made with minisign -G).
constexpr std::string_view k_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEQ0REM2QjI2MDM3RjNFNQpSV1RsOHpkZ3NzWk"
    "5UV3UwU1pUNjBqU3B0dW9RMWQralFBTjU5b1hFcXduWTlmb1VPZGVIM2hybgo=";

TEST(Endpoint, PlaceholdersAreFilledForThisPlatform) {
  // These two expectations assume a Linux x86_64 build; other builds report other names.
  EXPECT_EQ(current_target(), "linux");
  EXPECT_EQ(current_arch(), "x86_64");
  EXPECT_EQ(fill_endpoint("https://u.example/updates/{{target}}-{{arch}}.json", "linux", "x86_64"),
            "https://u.example/updates/linux-x86_64.json");
  // Each occurrence is filled, repeated placeholders too, and the target given is used even when
  // it differs from this build's.
  EXPECT_EQ(fill_endpoint("https://u.example/{{arch}}/{{target}}/{{arch}}", "windows", "x86_64"),
            "https://u.example/x86_64/windows/x86_64");
  // Single braces and unknown names are not placeholders and come through unchanged.
  EXPECT_EQ(fill_endpoint("https://u.example/{target}/{{other}}", "linux", "x86_64"),
            "https://u.example/{target}/{{other}}");
}

TEST(Endpoint, OnlyHttpsAddressesAreUsed) {
  // Upper-case schemes pass; other schemes, a missing "//" and the empty text fail.
  const std::pair<std::string_view, bool> cases[] = {
      {"https://u.example/a.json", true},
      {"HTTPS://u.example/a.json", true},
      {"http://u.example/a.json", false},
      {"file:///etc/passwd", false},
      {"https:u.example", false},
      {"ftp://u.example/x", false},
      {"", false},
  };
  for (auto [url, ok] : cases) {
    auto status = require_https(url, "update endpoint");
    EXPECT_EQ(static_cast<bool>(status), ok) << url;
    if (!ok) {
      // Every refusal must mention https, whatever the reason it failed.
      EXPECT_NE(status.error().message().find("https"), std::string::npos);
    }
  }
}

TEST(Settings, ReadsEndpointsAndKeyAndNamesWhatIsWrong) {
  auto good =
      parse_settings({{"endpoints", {"https://u.example/{{target}}"}}, {"pubkey", k_pubkey}});
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->endpoints, std::vector<std::string>{"https://u.example/{{target}}"});
  // The parsed key's id, printed as hex, must match the id of the key pair the fixture was made
  // with.
  EXPECT_EQ(minisign::key_id_hex(good->pubkey.key_id), "4D4DC6B26037F3E5");

  // Each case fails on one member: not an object, no endpoints, an empty list, a number as
  // endpoint, no key, text that is not Base64, and a key that is only part of the file.
  const std::pair<nlohmann::json, std::string_view> bad[] = {
      {nlohmann::json::array(), "object"},
      {{{"pubkey", k_pubkey}}, "endpoints"},
      {{{"endpoints", nlohmann::json::array()}, {"pubkey", k_pubkey}}, "endpoints"},
      {{{"endpoints", {1}}, {"pubkey", k_pubkey}}, "endpoint"},
      {{{"endpoints", {"https://u"}}}, "pubkey"},
      {{{"endpoints", {"https://u"}}, {"pubkey", "not base64!"}}, "pubkey"},
      // The key line alone is not the whole file.
      {{{"endpoints", {"https://u"}},
        {"pubkey", "UldUbDh6ZGdzc1pOVFd1MFNaVDYwalNwdHVvUTFkK2pRQU41OW9YRXF3blk5Zm9VT2RlSDNocm4K"}},
       "pubkey"},
  };
  for (const auto& [json, word] : bad) {
    auto got = parse_settings(json);
    ASSERT_FALSE(got) << json.dump();
    // The message must contain the word naming the bad member; the printed error shows it when the
    // search fails.
    EXPECT_NE(got.error().message().find(word), std::string::npos) << got.error();
  }
}

TEST(Answer, ReadsBothForms) {
  auto direct = parse_update_answer({{"version", "0.4.0"},
                                     {"notes", "fixes"},
                                     {"pub_date", "2026-12-01T00:00:00Z"},
                                     {"url", "https://u.example/q"},
                                     {"signature", "c2ln"}},
                                    "linux-x86_64");
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->version, *SemVer::parse("0.4.0"));
  EXPECT_EQ(direct->notes, "fixes");
  EXPECT_EQ(direct->pub_date, "2026-12-01T00:00:00Z");
  EXPECT_EQ(direct->url, "https://u.example/q");
  EXPECT_EQ(direct->signature, "c2ln");

  // The "v" prefix is accepted, only the entry for this platform key is read, and absent notes
  // stay empty.
  auto platforms = parse_update_answer(
      {{"version", "v1.0.0-beta.2"},
       {"platforms",
        {{"windows-x86_64", {{"url", "https://u.example/w"}, {"signature", "dw=="}}},
         {"linux-x86_64", {{"url", "https://u.example/l"}, {"signature", "bA=="}}}}}},
      "linux-x86_64");
  ASSERT_TRUE(platforms) << platforms.error();
  EXPECT_EQ(platforms->version, *SemVer::parse("1.0.0-beta.2"));
  EXPECT_EQ(platforms->version_text, "v1.0.0-beta.2");
  EXPECT_EQ(platforms->url, "https://u.example/l");
  EXPECT_EQ(platforms->signature, "bA==");
  EXPECT_FALSE(platforms->notes);
}

TEST(Answer, MalformedAnswersSayWhatIsWrong) {
  const std::pair<nlohmann::json, std::string_view> cases[] = {
      {"0.4.0", "not a JSON object"},
      {{{"url", "https://u"}, {"signature", "s"}}, "`version`"},
      {{{"version", "four"}, {"url", "https://u"}, {"signature", "s"}}, "not a semantic version"},
      {{{"version", 4}, {"url", "https://u"}, {"signature", "s"}}, "`version`"},
      {{{"version", "0.4.0"}, {"signature", "s"}}, "`url`"},
      {{{"version", "0.4.0"}, {"url", "https://u"}}, "`signature`"},
      {{{"version", "0.4.0"}, {"notes", 3}, {"url", "https://u"}, {"signature", "s"}}, "`notes`"},
      {{{"version", "0.4.0"},
        {"platforms", {{"windows-x86_64", {{"url", "https://u"}, {"signature", "s"}}}}}},
       "linux-x86_64"},
      {{{"version", "0.4.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://u"}}}}}},
       "`signature` for linux-x86_64"},
      {{{"version", "0.4.0"}, {"platforms", "linux"}}, "`platforms`"},
  };
  for (const auto& [json, word] : cases) {
    // Every case is read for the platform key "linux-x86_64", which the platform cases rely on.
    auto got = parse_update_answer(json, "linux-x86_64");
    ASSERT_FALSE(got) << json.dump();
    EXPECT_NE(got.error().message().find(word), std::string::npos) << got.error();
  }
}

}  // namespace
}  // namespace sash::plugins::updater
