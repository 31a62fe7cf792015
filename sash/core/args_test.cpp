/*
 * Checks Args against a table of cases. Each case wraps a payload in a call, runs one reader on
 * key "k" of command "cmd", and compares either the value, brought to JSON, or the whole error
 * text. The cases cover object, array and byte payloads, the int bounds of optional_int, and texts
 * the JSON reader refuses, which fail required and optional readers alike with the reader's
 * message.
 */
#include "sash/core/args.h"

#include <gtest/gtest.h>

namespace sash {
namespace {

// Args reads from a call, so each payload is wrapped in an otherwise default CommandCall.
CommandCall call_with(Payload payload) {
  CommandCall call;
  call.payload = std::move(payload);
  return call;
}

// Brings every reader's result to one type so that a single table can hold all cases; an error
// passes through with its message unchanged.
template <class T>
Result<nlohmann::json> as_json(const Result<T>& read) {
  if (!read) return fail(read.error());
  // Optional results are told apart by has_value: an empty one becomes JSON null, so an absent
  // member and a null one both compare equal to nullptr.
  if constexpr (requires { read->has_value(); }) {
    return *read ? nlohmann::json(**read) : nlohmann::json(nullptr);
  } else {
    return nlohmann::json(*read);
  }
}

// Each reader answers a value or the error text the page sees.
TEST(Args, ReadsEachKindOrSaysWhatWasWrong) {
  // Every refusal starts with this text, so each case spells out only its detail.
  const std::string pre = "invalid args `k` for command `cmd`: ";
  struct Case {
    Payload payload;
    std::function<Result<nlohmann::json>(const Args&)> read;
    // A case with an empty error must succeed and is compared on value; a case with an error
    // ignores value.
    nlohmann::json value;  // when the read succeeds
    std::string error;     // when it fails
  };
  auto str = [](const Args& a) { return as_json(a.string("k")); };
  auto strs = [](const Args& a) { return as_json(a.strings("k")); };
  auto uint = [](const Args& a) { return as_json(a.unsigned_integer("k")); };
  auto opt_int = [](const Args& a) { return as_json(a.optional_int("k")); };
  auto val = [](const Args& a) { return a.value("k"); };
  // For example, an array payload reads as an object without members, so string reports a missing
  // key. -2147483648 and 2147483647 pass optional_int while one past either bound fails, 1.0 fails
  // although it is whole, and value answers null for a byte payload where string refuses it.
  const Case cases[] = {
      {nlohmann::json{{"k", "x"}}, str, "x", ""},
      {nlohmann::json::object(), str, nullptr, pre + "command cmd missing required key k"},
      {nlohmann::json::array(), str, nullptr, pre + "command cmd missing required key k"},
      {Bytes{1, 2}, str, nullptr,
       pre + "command cmd expected a value for key k but the IPC call used a bytes payload"},
      {nlohmann::json{{"k", 1}}, str, nullptr, pre + "invalid type: number, expected a string"},
      {nlohmann::json{{"k", {"a", "b"}}}, strs, {"a", "b"}, ""},
      {nlohmann::json{{"k", {"a", 2}}}, strs, nullptr,
       pre + "invalid type: number, expected a string"},
      {nlohmann::json{{"k", "a"}}, strs, nullptr,
       pre + "invalid type: string, expected a sequence"},
      {nlohmann::json{{"k", 7}}, uint, 7, ""},
      {nlohmann::json{{"k", -1}}, uint, nullptr,
       pre + "invalid value: -1, expected an unsigned integer"},
      {nlohmann::json::object(), opt_int, nullptr, ""},
      {nlohmann::json{{"k", nullptr}}, opt_int, nullptr, ""},
      {nlohmann::json{{"k", -2147483648LL}}, opt_int, -2147483648LL, ""},
      {nlohmann::json{{"k", 2147483647}}, opt_int, 2147483647, ""},
      {nlohmann::json{{"k", 2147483648LL}}, opt_int, nullptr,
       pre + "invalid value: 2147483648, expected a 32-bit integer"},
      {nlohmann::json{{"k", -2147483649LL}}, opt_int, nullptr,
       pre + "invalid value: -2147483649, expected a 32-bit integer"},
      {nlohmann::json{{"k", 1.0}}, opt_int, nullptr,
       pre + "invalid value: 1.0, expected a 32-bit integer"},
      {nlohmann::json{{"k", "1"}}, opt_int, nullptr,
       pre + "invalid value: \"1\", expected a 32-bit integer"},
      // A text the JSON reader refuses: its message, for required and optional readers alike.
      {Payload::from_json_text(R"({"k":"\ud800"})"), str, nullptr,
       pre + "[json.exception.parse_error.101] parse error at line 1, column 13: syntax error "
             "while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
             "U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {Payload::from_json_text(R"({"k":1} x)"), opt_int, nullptr,
       pre + "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error "
             "while parsing value - invalid literal; last read: '1} x'; expected end of input"},
      {Payload::from_json_text(R"({"k":1e999})"), uint, nullptr,
       pre + "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
      {Payload::from_json_text(R"({"k":[1,2]})"), val, {1, 2}, ""},
      {nlohmann::json::object(), val, nullptr, ""},
      {Bytes{1}, val, nullptr, ""},
      {Payload::from_json_text(R"({"k":"\ud800"})"), val, nullptr,
       pre + "[json.exception.parse_error.101] parse error at line 1, column 13: syntax error "
             "while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
             "U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
  };
  for (const auto& c : cases) {
    auto call = call_with(c.payload);
    auto got = c.read(Args(call, "cmd"));
    const auto* text = c.payload.json_text();
    // Names the failing case by its payload's JSON text, or "<bytes>" when json_text gives none.
    SCOPED_TRACE(text ? *text : "<bytes>");
    if (c.error.empty()) {
      // ASSERT ends this test on a failed read, so *got is only read on success.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace sash
