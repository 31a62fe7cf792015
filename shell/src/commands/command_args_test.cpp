#include "shell/src/commands/command_args.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillmarch {
namespace {

using nlohmann::json;

struct KeepCase {
  const char* name;
  const char* payload;  // null: a raw-bytes payload
  const char* error;    // null: accepted
};

TEST(ReadKeep, AnswersEachMalformedPayloadWithItsExactText) {
  const KeepCase cases[] = {
      {"missing", R"({})",
       "invalid args `keep` for command `asset_gc`: command asset_gc missing required key keep"},
      {"other members only", R"({"Keep":[],"keep ":[]})",
       "invalid args `keep` for command `asset_gc`: command asset_gc missing required key keep"},
      {"not an object", R"([1,2])",
       "invalid args `keep` for command `asset_gc`: command asset_gc missing required key keep"},
      {"null", R"({"keep":null})",
       "invalid args `keep` for command `asset_gc`: [json.exception.type_error.302] type must be "
       "array, but is null"},
      {"string", R"({"keep":"0123456789"})",
       "invalid args `keep` for command `asset_gc`: [json.exception.type_error.302] type must be "
       "array, but is string"},
      {"object", R"({"keep":{}})",
       "invalid args `keep` for command `asset_gc`: [json.exception.type_error.302] type must be "
       "array, but is object"},
      {"number inside", R"({"keep":["0123456789",7]})",
       "invalid args `keep` for command `asset_gc`: [json.exception.type_error.302] type must be "
       "string, but is number"},
      {"null inside", R"({"keep":[null]})",
       "invalid args `keep` for command `asset_gc`: [json.exception.type_error.302] type must be "
       "string, but is null"},
      {"bytes", nullptr,
       "invalid args `keep` for command `asset_gc`: command asset_gc expected a value for key keep "
       "but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<json> payload;
    if (c.payload) payload = json::parse(c.payload);
    auto r = read_keep(payload ? &*payload : nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(ReadKeep, KeepsTextsExactlyAndInOrder) {
  auto payload = json::parse(R"({"keep":["ABCDEF0123"," x","ABCDEF0123",""],"extra":1})");
  auto r = read_keep(&payload);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(*r.value, (std::vector<std::string>{"ABCDEF0123", " x", "ABCDEF0123", ""}));
}

// Reading keep from the text must answer exactly as reading the parsed
// payload does, keys and errors alike.
TEST(ReadKeep, FromTheTextAnswersAsFromTheParsedPayload) {
  const char* texts[] = {
      R"({})",
      R"({"Keep":[],"keep ":[]})",
      R"([1,2])",
      R"("keep")",
      R"({"keep":null})",
      R"({"keep":"0123456789"})",
      R"({"keep":{"a":["x"]}})",
      R"({"keep":["0123456789",7]})",
      R"({"keep":[null]})",
      R"({"keep":[["nested"]]})",
      R"({"keep":[{"keep":["x"]}]})",
      R"({"keep":["a","b"],"extra":{"keep":[1]}})",
      R"({"keep":[1],"keep":["last"]})",
      R"({"keep":["first"],"keep":7})",
      R"({"inner":{"keep":["x"]},"keep":[]})",
      R"({"keep":["ABCDEF0123"," x","ABCDEF0123",""]})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto payload = json::parse(text);
    auto tree = read_keep(&payload);
    std::vector<std::string> keys;
    auto streamed = read_keep_text(
        text, [&](std::string&& key) { keys.push_back(std::move(key)); }, [&] { keys.clear(); });
    ASSERT_EQ(bool(streamed), bool(tree));
    if (tree) {
      EXPECT_EQ(keys, *tree.value);
      EXPECT_EQ(*streamed.value, keys.size());
    } else {
      EXPECT_EQ(streamed.error, tree.error);
    }
  }
  auto broken = read_keep_text(R"({"keep":["a")", [](std::string&&) {}, [] {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error.starts_with(
      "invalid args `keep` for command `asset_gc`: [json.exception.parse_error"))
      << broken.error;
}

// The JSON reader's own message for a text it refuses.
std::string reader_message(const std::string& text) {
  try {
    auto accepted = json::parse(text);
    return "accepted: " + accepted.dump();
  } catch (const json::exception& e) {
    return e.what();
  }
}

// Both readers answer a text the JSON reader refuses with its message,
// naming their first argument, never as a missing key.
TEST(ReadArgumentText, TextsTheReaderRefusesGetItsMessage) {
  const std::string texts[] = {
      R"({"keep":["\ud800"],"entries":[["\ud800","0123456789",1]]})",
      R"({"keep":[],"entries":[]} x)",
      R"({"keep":[],"entries":[],"lanes":1e999})",
      R"({"keep":[],"entries":[)",
      "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto message = reader_message(text);
    ASSERT_FALSE(message.starts_with("accepted")) << message;
    auto keep = read_keep_text(
        text, [](std::string&&) {}, [] {});
    ASSERT_FALSE(keep);
    EXPECT_EQ(keep.error, "invalid args `keep` for command `asset_gc`: " + message);
    auto start = read_prefetch_args(&text);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error, "invalid args `entries` for command `asset_prefetch_start`: " + message);
  }
}

// Our own mismatch texts must read like the JSON reader's: same code, same
// wording, as its get<>() would throw them.
TEST(ReadKeep, MismatchTextIsTheJsonReadersOwn) {
  auto payload = json::parse(R"({"keep":[true]})");
  std::string reader_text;
  try {
    (void)payload["keep"][0].get<std::string>();
  } catch (const json::type_error& e) {
    reader_text = e.what();
  }
  ASSERT_FALSE(reader_text.empty());
  EXPECT_EQ(read_keep(&payload).error,
            "invalid args `keep` for command `asset_gc`: " + reader_text);
}

struct PrefetchCase {
  const char* name;
  const char* payload;
  const char* error;
};

TEST(ReadPrefetchArgs, AnswersTheFirstMalformedArgument) {
  const std::string start = "invalid args `entries` for command `asset_prefetch_start`: ";
  const PrefetchCase cases[] = {
      {"entries missing", R"({"lanes":3})",
       "command asset_prefetch_start missing required key entries"},
      {"entries null", R"({"entries":null})",
       "[json.exception.type_error.302] type must be array, but is null"},
      {"entry not an array", R"({"entries":["a"]})",
       "[json.exception.type_error.302] type must be array, but is string"},
      {"two elements", R"({"entries":[["a","0123456789"]]})",
       "[json.exception.type_error.302] type must be array of 3 elements, but is array of 2 "
       "elements"},
      {"four elements", R"({"entries":[["a","0123456789",1,2]]})",
       "[json.exception.type_error.302] type must be array of 3 elements, but is array of 4 "
       "elements"},
      {"path a number", R"({"entries":[[1,"0123456789",1]]})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {"hash null", R"({"entries":[["a",null,1]]})",
       "[json.exception.type_error.302] type must be string, but is null"},
      {"size a string", R"({"entries":[["a","0123456789","1"]]})",
       "[json.exception.type_error.302] type must be number, but is string"},
      {"size negative", R"({"entries":[["a","0123456789",-1]]})",
       "[json.exception.type_error.302] type must be unsigned integer, but is negative number -1"},
      {"size fractional", R"({"entries":[["a","0123456789",1.5]]})",
       "[json.exception.type_error.302] type must be unsigned integer, but is floating-point "
       "number 1.5"},
      {"size above 64 bits", R"({"entries":[["a","0123456789",18446744073709551616]]})",
       "[json.exception.type_error.302] type must be unsigned integer, but is floating-point "
       "number 1.8446744073709552e+19"},
      {"bad entry after good ones", R"({"entries":[["a","0123456789",1],["b","0123456789",-5]]})",
       "[json.exception.type_error.302] type must be unsigned integer, but is negative number -5"},
      // A text the JSON reader refuses names the first argument, whatever part is broken.
      {"lone surrogate", R"({"entries":[["\ud800","0123456789",1]]})",
       "[json.exception.parse_error.101] parse error at line 1, column 21: syntax error while "
       "parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {"lanes out of range", R"({"entries":[],"lanes":1e999})",
       "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.payload;
    auto r = read_prefetch_args(&text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error, start + c.error);
  }
}

TEST(ReadPrefetchArgs, NamesLanesAndHeadAfterGoodEntries) {
  const PrefetchCase cases[] = {
      {"lanes negative", R"({"entries":[],"lanes":-1})",
       "invalid args `lanes` for command `asset_prefetch_start`: [json.exception.type_error.302] "
       "type must be unsigned integer, but is negative number -1"},
      {"lanes fractional", R"({"entries":[],"lanes":2.5})",
       "invalid args `lanes` for command `asset_prefetch_start`: [json.exception.type_error.302] "
       "type must be unsigned integer, but is floating-point number 2.5"},
      {"lanes a string", R"({"entries":[],"lanes":"6"})",
       "invalid args `lanes` for command `asset_prefetch_start`: [json.exception.type_error.302] "
       "type must be number, but is string"},
      {"head negative", R"({"entries":[],"head":-3})",
       "invalid args `head` for command `asset_prefetch_start`: [json.exception.type_error.302] "
       "type must be unsigned integer, but is negative number -3"},
      {"head above 64 bits", R"({"entries":[],"head":1e30})",
       "invalid args `head` for command `asset_prefetch_start`: [json.exception.type_error.302] "
       "type must be unsigned integer, but is floating-point number 1e+30"},
      // Reading stops at the first failure: `entries` is named, not `lanes`.
      {"entries before lanes", R"({"entries":{},"lanes":-1})",
       "invalid args `entries` for command `asset_prefetch_start`: [json.exception.type_error.302] "
       "type must be array, but is object"},
      {"lanes before head", R"({"entries":[],"lanes":true,"head":-1})",
       "invalid args `lanes` for command `asset_prefetch_start`: [json.exception.type_error.302] "
       "type must be number, but is boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.payload;
    auto r = read_prefetch_args(&text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error, c.error);
  }
  auto bytes = read_prefetch_args(nullptr);
  EXPECT_EQ(
      bytes.error,
      "invalid args `entries` for command `asset_prefetch_start`: command asset_prefetch_start "
      "expected a value for key entries but the IPC call used a bytes payload");
}

TEST(ReadPrefetchArgs, ReadsEntriesAndOptionalNumbers) {
  const std::string payload =
      R"({"entries":[["a/b.png","0123456789",0],["c","x",18446744073709551615]],"lanes":null,"head":7,"other":"ignored"})";
  auto r = read_prefetch_args(&payload);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.value->entries,
            (std::vector<PrefetchEntry>{{"a/b.png", "0123456789", 0},
                                        {"c", "x", std::numeric_limits<std::uint64_t>::max()}}));
  EXPECT_EQ(r.value->lanes, std::nullopt);
  EXPECT_EQ(r.value->head, 7u);

  // Arguments written by native code read the same.
  const std::string built = json{{"entries", json::array()}, {"lanes", 0}, {"head", 25}}.dump();
  auto b = read_prefetch_args(&built);
  ASSERT_TRUE(b) << b.error;
  EXPECT_EQ(b.value->lanes, 0u);
  EXPECT_EQ(b.value->head, 25u);
}

}  // namespace
}  // namespace quillmarch
