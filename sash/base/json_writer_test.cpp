/*
 * Compares JsonWriter's output with nlohmann::json's compact dump, first string by string to check
 * escaping, then for a nested document. ordered_json keeps insertion order, so the expected text
 * lists keys in the order they were written.
 */
#include "sash/base/json_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>

namespace sash {
namespace {

// nlohmann's compact dump is the reference: the same text, keys in the
// written order.
TEST(JsonWriter, WritesWhatTheJsonLibraryWritesInTheWrittenOrder) {
  const std::string texts[] = {"",           "plain",        "quote\" back\\slash",
                               "\b\f\n\r\t", "\x01\x1f\x7f", "caf\xC3\xA9 \xF0\x9F\x98\x80",
                               "/slash"};
  for (const auto& text : texts) {
    std::string out;
    JsonWriter(out).value(text);
    EXPECT_EQ(out, nlohmann::json(text).dump()) << text;
  }

  // The prefix checks that the writer appends to the buffer and leaves its earlier contents alone.
  std::string out = "prefix:";
  JsonWriter w(out);
  w.begin_object().key("z").value(std::uint64_t{0}).key("a").value(true);
  w.key("max").value(std::numeric_limits<std::uint64_t>::max());
  // A list holding a number, a bool and an empty object; the next line adds an empty array and
  // closes the list. This checks the commas around empty containers.
  w.key("list").begin_array().value(std::uint64_t{1}).value(false).begin_object().end_object();
  w.begin_array().end_array().end_array();
  w.key("nested").begin_object().key("k").value("v").end_object();
  w.key("last").value(false).end_object();

  nlohmann::ordered_json expected;
  expected["z"] = 0;
  expected["a"] = true;
  expected["max"] = std::numeric_limits<std::uint64_t>::max();
  expected["list"] = nlohmann::ordered_json::array(
      {1, false, nlohmann::ordered_json::object(), nlohmann::ordered_json::array()});
  expected["nested"] = {{"k", "v"}};
  expected["last"] = false;
  EXPECT_EQ(out, "prefix:" + expected.dump());
}

}  // namespace
}  // namespace sash
