#include "sash/gtk/webkitgtk_window.h"

#include <gtest/gtest.h>

namespace sash::gtk {
namespace {

TEST(BridgeMessage, ReadsJsonPayloadsAndRawBytes) {
  auto json = parse_bridge_message(R"({"cmd":"asset_gc","payload":{"dryRun":true}})");
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(json->command, "asset_gc");
  EXPECT_EQ(std::get<nlohmann::json>(json->payload), nlohmann::json({{"dryRun", true}}));

  auto bytes = parse_bridge_message(R"({"cmd":"upload","bytes":[0,127,255]})");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(std::get<Bytes>(bytes->payload), (Bytes{0, 127, 255}));

  // No arguments at all is an empty object, as invoke(cmd) sends it.
  auto bare = parse_bridge_message(R"({"cmd":"asset_store_stats"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(std::get<nlohmann::json>(bare->payload), nlohmann::json::object());
}

TEST(BridgeMessage, RefusesMalformedMessages) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid command message: not a JSON object"},
      {"{\"cmd\":", "invalid command message: not a JSON object"},
      {"[\"asset_gc\"]", "invalid command message: not a JSON object"},
      {"{}", "invalid command message: no command name"},
      {"{\"cmd\":\"\"}", "invalid command message: no command name"},
      {"{\"cmd\":7}", "invalid command message: no command name"},
      {"{\"cmd\":\"x\",\"bytes\":\"abc\"}", "invalid command message: bytes is not an array"},
      {"{\"cmd\":\"x\",\"bytes\":[1,256]}", "invalid command message: bytes holds a value that is not a byte"},
      {"{\"cmd\":\"x\",\"bytes\":[-1]}", "invalid command message: bytes holds a value that is not a byte"},
      {"{\"cmd\":\"x\",\"bytes\":[1.5]}", "invalid command message: bytes holds a value that is not a byte"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bridge_message(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(BridgeReply, WrapsAnswersForTheBridgeScript) {
  EXPECT_EQ(bridge_reply_json({true, R"({"a":[1,2]})"}, "c"), R"({"ok":true,"value":{"a":[1,2]}})");
  EXPECT_EQ(bridge_reply_json({true, "null"}, "c"), R"({"ok":true,"value":null})");
  // Error texts are escaped, never spliced into the reply.
  EXPECT_EQ(bridge_reply_json({false, "bad \"quote\"\n"}, "c"), R"({"ok":false,"error":"bad \"quote\"\n"})");
  // A handler's answer that is not JSON must not reach the page as script.
  EXPECT_EQ(bridge_reply_json({true, "1,2}); alert(1"}, "asset_gc"),
            R"({"ok":false,"error":"command asset_gc answered with a text that is not JSON"})");
}

TEST(WindowAddress, RelativePagesAreOnTheAppOrigin) {
  EXPECT_EQ(resolve_window_url("index.html"), "sash://localhost/index.html");
  EXPECT_EQ(resolve_window_url("/nested/page.html"), "sash://localhost/nested/page.html");
  EXPECT_EQ(resolve_window_url("https://example.org/x"), "https://example.org/x");

  struct Case {
    const char* uri;
    bool local;
  };
  const Case cases[] = {
      {"sash://localhost/index.html", true},
      {"sash://localhost", true},
      {"sash://localhost?x=1", true},
      {"sash://localhost.evil.example/index.html", false},
      {"sash://localhostx/", false},
      {"https://localhost/", false},
      {"gameassets://localhost/a", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_origin(c.uri), c.local) << c.uri;
}

}  // namespace
}  // namespace sash::gtk
