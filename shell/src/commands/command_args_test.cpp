/*
 * Checks read_keep and read_prefetch_args against exact error texts. read_keep_into collects what
 * read_keep adds into a vector and empties it on clear, so each case sees the final keys beside
 * the result. Several tests run sash::Args::strings on the same payload and require the streaming
 * keep reader to agree with it on keys and messages. Others compare parse failures with nlohmann's
 * own exception text. The prefetch tests cover each malformed field, the order in which arguments
 * are read, and payloads built both from text and from a native json value.
 */
#include "shell/src/commands/command_args.h"

#include <gtest/gtest.h>

#include <limits>

#include "sash/core/args.h"

namespace quillmarch {
namespace {

using nlohmann::json;

// A JSON text as the page sends it, or raw bytes for null.
sash::Payload payload_of(const char* text) {
  // Null stands for a raw-bytes payload. Both readers refuse it by kind, before looking at its two
  // bytes.
  if (!text) return sash::Bytes{1, 2};
  return sash::Payload::from_json_text(text);
}

// read_keep collecting what it adds, as the dispatcher's set does.
struct KeepRead {
  sash::Result<std::size_t> result;
  std::vector<std::string> keys;
};
KeepRead read_keep_into(const sash::Payload& payload) {
  std::vector<std::string> keys;
  // The lambdas capture keys by reference and run inside read_keep, before the return moves the
  // vector out. Clearing it mirrors a later keep member replacing the first.
  auto result = read_keep(
      payload, [&](std::string&& key) { keys.push_back(std::move(key)); }, [&] { keys.clear(); });
  return {std::move(result), std::move(keys)};
}

struct KeepCase {
  const char* name;
  const char* payload;  // null: a raw-bytes payload
  const char* error;    // null: accepted
};

TEST(ReadKeep, AnswersEachMalformedPayloadWithItsExactText) {
  // "other members only" shows the key match is exact in case and spacing. "not an object" shows
  // that a root array is treated as having no keep at all, not as a wrong type.
  const KeepCase cases[] = {
      {"missing", R"({})",
       "invalid args `keep` for command `asset_gc`: command asset_gc missing required key keep"},
      {"other members only", R"({"Keep":[],"keep ":[]})",
       "invalid args `keep` for command `asset_gc`: command asset_gc missing required key keep"},
      {"not an object", R"([1,2])",
       "invalid args `keep` for command `asset_gc`: command asset_gc missing required key keep"},
      {"null", R"({"keep":null})",
       "invalid args `keep` for command `asset_gc`: invalid type: null, expected a sequence"},
      {"string", R"({"keep":"0123456789"})",
       "invalid args `keep` for command `asset_gc`: invalid type: string, expected a sequence"},
      {"object", R"({"keep":{}})",
       "invalid args `keep` for command `asset_gc`: invalid type: object, expected a sequence"},
      {"number inside", R"({"keep":["0123456789",7]})",
       "invalid args `keep` for command `asset_gc`: invalid type: number, expected a string"},
      {"null inside", R"({"keep":[null]})",
       "invalid args `keep` for command `asset_gc`: invalid type: null, expected a string"},
      {"bytes", nullptr,
       "invalid args `keep` for command `asset_gc`: command asset_gc expected a value for key keep "
       "but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    // Several cases share the same message, so the trace names which case failed.
    SCOPED_TRACE(c.name);
    auto r = read_keep_into(payload_of(c.payload)).result;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ReadKeep, KeepsTextsExactlyAndInOrder) {
  // Duplicates, a leading space and an empty string all survive unchanged, and the unrelated extra
  // member is ignored.
  auto r = read_keep_into(payload_of(R"({"keep":["ABCDEF0123"," x","ABCDEF0123",""],"extra":1})"));
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.keys, (std::vector<std::string>{"ABCDEF0123", " x", "ABCDEF0123", ""}));
  // The count includes both duplicates: 4, not 3.
  EXPECT_EQ(*r.result, 4u);
}

// Reading keep from the text must answer exactly as the argument reader
// does on the parsed payload, keys and errors alike.
TEST(ReadKeep, FromTheTextAnswersAsTheArgumentReader) {
  // The texts cover non-object roots, wrong types at both depths, nested keep members that must be
  // ignored, and repeated keep members where the last one wins or fails.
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
      R"({"keep":[true]})",
      R"({"keep":false})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // The argument reader's answer is the reference. Success or failure must match first, then
    // either the keys or the message.
    auto tree = sash::Args(payload_of(text), k_asset_gc).strings("keep");
    auto streamed = read_keep_into(payload_of(text));
    ASSERT_EQ(bool(streamed.result), bool(tree));
    if (tree) {
      EXPECT_EQ(streamed.keys, *tree);
      // The returned count must equal the number of keys added, for example 4 for the four-string
      // text.
      EXPECT_EQ(*streamed.result, streamed.keys.size());
    } else {
      EXPECT_EQ(streamed.result.error().message(), tree.error().message());
    }
  }
  // A text cut off mid-array must fail with the JSON reader's parse error behind the keep prefix.
  // Only the start of that message is checked.
  auto broken = read_keep_into(payload_of(R"({"keep":["a")")).result;
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with(
      "invalid args `keep` for command `asset_gc`: [json.exception.parse_error"))
      << broken.error();
}

// The JSON reader's own message for a text it refuses.
std::string reader_message(const std::string& text) {
  // The text is parsed with exceptions, so the message is exactly what json::parse throws. An
  // accepted text is marked so the test can reject it as a case.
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
  // The texts are a lone surrogate, trailing text, a number overflow, a cut-off text and the empty
  // text. Each must be refused by the JSON reader itself.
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
    // The failure is not tied to any member: keep is named even when the fault lies after it, as
    // with the trailing x.
    auto keep = read_keep_into(sash::Payload::from_json_text(text)).result;
    ASSERT_FALSE(keep);
    EXPECT_EQ(keep.error().message(), "invalid args `keep` for command `asset_gc`: " + message);
    // The same text fed to read_prefetch_args names entries, its first argument, with the same
    // reader message.
    auto start = read_prefetch_args(sash::Payload::from_json_text(text));
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().message(),
              "invalid args `entries` for command `asset_prefetch_start`: " + message);
  }
}

// The streaming reader's mismatch text must be the argument reader's own,
// word for word, for a wrong value and for a wrong element.
TEST(ReadKeep, MismatchTextIsTheArgumentReadersOwn) {
  // true is a wrong element and 1.5 a wrong value for keep. Together they cover both the "expected
  // a string" and the "expected a sequence" wording.
  for (const char* text : {R"({"keep":[true]})", R"({"keep":1.5})"}) {
    SCOPED_TRACE(text);
    auto own = sash::Args(payload_of(text), k_asset_gc).strings("keep");
    ASSERT_FALSE(own);
    auto streamed = read_keep_into(payload_of(text)).result;
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message(), own.error().message());
  }
}

struct PrefetchCase {
  const char* name;
  const char* payload;
  const char* error;
};

TEST(ReadPrefetchArgs, AnswersTheFirstMalformedArgument) {
  // Every expected message here sits behind the entries prefix, which the loop prepends.
  const std::string start = "invalid args `entries` for command `asset_prefetch_start`: ";
  // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value, so it is reported as
  // the double 1.8446744073709552e+19. The -5 after a good entry shows that each entry is checked,
  // not just the first.
  const PrefetchCase cases[] = {
      {"entries missing", R"({"lanes":3})",
       "command asset_prefetch_start missing required key entries"},
      {"entries null", R"({"entries":null})", "invalid type: null, expected a sequence"},
      {"entry not an array", R"({"entries":["a"]})",
       "invalid type: string, expected a tuple of size 3"},
      {"two elements", R"({"entries":[["a","0123456789"]]})",
       "invalid length 2, expected a tuple of size 3"},
      {"four elements", R"({"entries":[["a","0123456789",1,2]]})",
       "invalid length 4, expected a tuple of size 3"},
      {"path a number", R"({"entries":[[1,"0123456789",1]]})",
       "invalid type: number, expected a string"},
      {"hash null", R"({"entries":[["a",null,1]]})", "invalid type: null, expected a string"},
      {"size a string", R"({"entries":[["a","0123456789","1"]]})",
       "invalid value: \"1\", expected an unsigned integer"},
      {"size negative", R"({"entries":[["a","0123456789",-1]]})",
       "invalid value: -1, expected an unsigned integer"},
      {"size fractional", R"({"entries":[["a","0123456789",1.5]]})",
       "invalid value: 1.5, expected an unsigned integer"},
      {"size above 64 bits", R"({"entries":[["a","0123456789",18446744073709551616]]})",
       "invalid value: 1.8446744073709552e+19, expected an unsigned integer"},
      {"bad entry after good ones", R"({"entries":[["a","0123456789",1],["b","0123456789",-5]]})",
       "invalid value: -5, expected an unsigned integer"},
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
    auto r = read_prefetch_args(payload_of(c.payload));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), start + c.error);
  }
}

TEST(ReadPrefetchArgs, NamesLanesAndHeadAfterGoodEntries) {
  // Errors in lanes and head carry their own key's prefix, unlike parse failures. The last two
  // cases show that reading stops at the first failure, in entries, lanes, head order.
  const PrefetchCase cases[] = {
      {"lanes negative", R"({"entries":[],"lanes":-1})",
       "invalid args `lanes` for command `asset_prefetch_start`: invalid value: -1, expected an "
       "unsigned integer"},
      {"lanes fractional", R"({"entries":[],"lanes":2.5})",
       "invalid args `lanes` for command `asset_prefetch_start`: invalid value: 2.5, expected an "
       "unsigned integer"},
      {"lanes a string", R"({"entries":[],"lanes":"6"})",
       "invalid args `lanes` for command `asset_prefetch_start`: invalid value: \"6\", expected "
       "an unsigned integer"},
      {"head negative", R"({"entries":[],"head":-3})",
       "invalid args `head` for command `asset_prefetch_start`: invalid value: -3, expected an "
       "unsigned integer"},
      {"head above 64 bits", R"({"entries":[],"head":1e30})",
       "invalid args `head` for command `asset_prefetch_start`: invalid value: 1e+30, expected an "
       "unsigned integer"},
      // Reading stops at the first failure: `entries` is named, not `lanes`.
      {"entries before lanes", R"({"entries":{},"lanes":-1})",
       "invalid args `entries` for command `asset_prefetch_start`: invalid type: object, expected "
       "a sequence"},
      {"lanes before head", R"({"entries":[],"lanes":true,"head":-1})",
       "invalid args `lanes` for command `asset_prefetch_start`: invalid value: true, expected an "
       "unsigned integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_prefetch_args(payload_of(c.payload));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A bytes payload fails at entries, the first key read, with the bytes-payload wording.
  auto bytes = read_prefetch_args(payload_of(nullptr));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(
      bytes.error().message(),
      "invalid args `entries` for command `asset_prefetch_start`: command asset_prefetch_start "
      "expected a value for key entries but the IPC call used a bytes payload");
}

TEST(ReadPrefetchArgs, ReadsEntriesAndOptionalNumbers) {
  // A null lanes reads as absent and the other member is ignored. A size of 2^64-1 fits exactly.
  auto r = read_prefetch_args(payload_of(
      R"({"entries":[["a/b.png","0123456789",0],["c","x",18446744073709551615]],"lanes":null,"head":7,"other":"ignored"})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->entries,
            (std::vector<PrefetchEntry>{{"a/b.png", "0123456789", 0},
                                        {"c", "x", std::numeric_limits<std::uint64_t>::max()}}));
  EXPECT_EQ(r->lanes, std::nullopt);
  EXPECT_EQ(r->head, 7u);

  // Arguments written by native code read the same.
  auto b = read_prefetch_args(
      sash::Payload(json{{"entries", json::array()}, {"lanes", 0}, {"head", 25}}));
  ASSERT_TRUE(b) << b.error();
  // A zero lanes is kept as a value, distinct from the null that reads as absent.
  EXPECT_EQ(b->lanes, 0u);
  EXPECT_EQ(b->head, 25u);
}

}  // namespace
}  // namespace quillmarch
