#include "sash/core/bridge.h"

#include <gtest/gtest.h>

namespace sash::bridge {
namespace {

std::string text_of(const Payload& p) {
  const auto* text = p.json_text();
  return text ? *text : std::string("<bytes>");
}

Bytes bytes_of(const Payload& p) {
  const auto* bytes = p.bytes();
  return bytes ? *bytes : Bytes{};
}

// The header, then the arguments, as the backend reads them.
Result<Payload> read_call(std::string text) {
  auto message = parse_call(std::move(text));
  if (!message) return fail(message.error());
  return read_payload(std::move(*message));
}

TEST(BridgeMessage, ReadsTheHeaderAndLeavesJsonArgumentsAsText) {
  auto json = parse_call(
      "{\"cmd\":\"asset_gc\",\"top\":true,\"url\":\"sash://localhost/\"}\n{\"b\":1,\"a\":2}");
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(json->command, "asset_gc");
  EXPECT_TRUE(json->top_frame);
  EXPECT_EQ(json->frame_url, "sash://localhost/");
  auto args = read_payload(std::move(*json));
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(text_of(*args), "{\"b\":1,\"a\":2}");  // as sent, not re-written

  auto bytes = parse_call("{\"cmd\":\"upload\",\"bytes\":true}\n[0,127,255]");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_FALSE(bytes->top_frame);  // no stamp is no top frame
  auto raw = read_payload(std::move(*bytes));
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(bytes_of(*raw), (Bytes{0, 127, 255}));

  // No arguments at all is an empty object.
  auto bare = read_call("{\"cmd\":\"asset_store_stats\"}");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(text_of(*bare), "{}");
}

// The header is all that is read before the call is judged: a body that
// would be refused is left as it came.
TEST(BridgeMessage, TheHeaderIsReadWithoutTheBody) {
  auto message = parse_call("{\"cmd\":\"asset_gc\",\"bytes\":true}\n[0,1,256,\"x\"");
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->command, "asset_gc");
  EXPECT_TRUE(message->bytes);
  EXPECT_EQ(message->body, "[0,1,256,\"x\"");
}

TEST(BridgeMessage, RefusesMalformedMessages) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid command message: not a JSON object"},
      {"{\"cmd\":", "invalid command message: not a JSON object"},
      {"[\"asset_gc\"]\n{}", "invalid command message: not a JSON object"},
      {"{}\n{}", "invalid command message: no command name"},
      {"{\"cmd\":\"\"}\n{}", "invalid command message: no command name"},
      {"{\"cmd\":7}\n{}", "invalid command message: no command name"},
      {"{\"cmd\":\"x\",\"bytes\":true}\n\"abc\"", "invalid command message: bytes is not an array"},
      {"{\"cmd\":\"x\",\"bytes\":true}\n[1,256]",
       "invalid command message: bytes holds a value that is not a byte"},
      {"{\"cmd\":\"x\",\"bytes\":true}\n[-1]",
       "invalid command message: bytes holds a value that is not a byte"},
      {"{\"cmd\":\"x\",\"bytes\":true}\n[1.5]",
       "invalid command message: bytes holds a value that is not a byte"},
  };
  for (const auto& c : cases) {
    auto parsed = read_call(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.error) << c.text;
  }
}

// A bytes body is read by a scan of its own; it must take and refuse exactly
// what the JSON reader would as an array of unsigned integers up to 255.
TEST(BridgeMessage, BytesAreReadAsTheJsonReaderWouldReadThem) {
  const std::string not_a_byte = "invalid command message: bytes holds a value that is not a byte";
  const std::string not_an_array = "invalid command message: bytes is not an array";
  struct Case {
    const char* body;
    Bytes bytes;        // when accepted
    std::string error;  // when refused
  };
  const Case cases[] = {
      {"[]", {}, ""},
      {" [ 0 ,\t255 ]\r\n", {0, 255}, ""},
      {"[0,9,10,99,100,199,200,249,250,255]", {0, 9, 10, 99, 100, 199, 200, 249, 250, 255}, ""},
      {"[256]", {}, not_a_byte},
      {"[1000]", {}, not_a_byte},
      {"[00]", {}, not_an_array},
      {"[01]", {}, not_an_array},
      {"[-0]", {}, not_a_byte},
      {"[1e2]", {}, not_a_byte},
      {"[1.0]", {}, not_a_byte},
      {"[\"1\"]", {}, not_a_byte},
      {"[[1]]", {}, not_a_byte},
      {"[true]", {}, not_a_byte},
      {"[1,]", {}, not_an_array},
      {"[,1]", {}, not_an_array},
      {"[1 2]", {}, not_an_array},
      {"[1", {}, not_an_array},
      {"[1] x", {}, not_an_array},
      {"[1][2]", {}, not_an_array},
      {"{}", {}, not_an_array},
      {"", {}, not_an_array},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_call(std::string("{\"cmd\":\"x\",\"bytes\":true}\n") + c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      ASSERT_TRUE(read->bytes());
      EXPECT_EQ(bytes_of(*read), c.bytes);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

bool app_address(std::string_view uri) { return uri.starts_with("sash://localhost/"); }

TEST(BridgeMessage, OnlyTheTopFrameOfTheAppOriginIsLocal) {
  struct Case {
    bool top;
    const char* frame;
    const char* top_address;
    bool local;
  };
  const Case cases[] = {
      {true, "sash://localhost/index.html", "sash://localhost/index.html", true},
      // A frame inside the app's page, whatever its origin.
      {false, "http://127.0.0.1:8080/frame.html", "sash://localhost/index.html", false},
      {false, "gameassets://localhost/a.svg", "sash://localhost/index.html", false},
      {false, "about:srcdoc", "sash://localhost/index.html", false},
      {false, "sash://localhost/inner.html", "sash://localhost/index.html", false},
      // A remote page in the top frame, or one whose navigation raced the call.
      {true, "https://example.org/", "https://example.org/", false},
      {true, "https://example.org/", "sash://localhost/index.html", false},
      {true, "sash://localhost/index.html", "https://example.org/", false},
  };
  for (const auto& c : cases) {
    CallMessage m;
    m.command = "x";
    m.top_frame = c.top;
    m.frame_url = c.frame;
    EXPECT_EQ(is_local_call(m, c.top_address, app_address), c.local)
        << c.frame << " in " << c.top_address;
  }
}

TEST(BridgeReply, WrapsAnswersForThePageHalf) {
  EXPECT_EQ(reply_text({true, R"({"b":[1,2],"a":0})"}, "c"),
            R"({"ok":true,"value":{"b":[1,2],"a":0}})");
  EXPECT_EQ(reply_text({true, "null"}, "c"), R"({"ok":true,"value":null})");
  // Error texts are escaped, never spliced into the reply.
  EXPECT_EQ(reply_text({false, "bad \"quote\"\n"}, "c"),
            R"({"ok":false,"error":"bad \"quote\"\n"})");
  // A handler's answer that is not JSON must not reach the page.
  EXPECT_EQ(reply_text({true, "1,2}); alert(1"}, "asset_gc"),
            R"({"ok":false,"error":"command asset_gc answered with a text that is not JSON"})");
}

TEST(BridgeEvent, OnlyJsonPayloadsBecomeScripts) {
  EXPECT_EQ(event_script("a\"b", R"({"z":1,"y":2})"),
            R"(window.sashBridge && window.sashBridge.dispatch("a\"b", {"z":1,"y":2});)");
  EXPECT_FALSE(event_script("e", "1); alert(1"));
}

}  // namespace
}  // namespace sash::bridge
