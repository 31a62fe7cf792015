#include "sash/core/mime_types.h"

#include <gtest/gtest.h>

#include <array>

namespace sash {
namespace {

TEST(MimeTypeIn, MatchesWholeExtensionsWithoutRegardToCase) {
  // Rows overlap on purpose: "js" is a prefix of "json", and "gltf" appears
  // twice so that the first row is seen to win.
  constexpr std::array<MimeType, 4> table{{
      {"js", "text/javascript"},
      {"json", "application/json"},
      {"gltf", "model/gltf-binary"},
      {"gltf", "model/gltf+json"},
  }};
  struct Case {
    std::string_view extension, type;
  } cases[] = {
      {"js", "text/javascript"},     {"JSON", "application/json"}, {"Gltf", "model/gltf-binary"},
      {"jso", k_octet_stream},       {"jsonx", k_octet_stream},    {"", k_octet_stream},
      {"j\xc3\xa9", k_octet_stream},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_in(table, c.extension), c.type) << c.extension;
  EXPECT_EQ(mime_type_in({}, "js"), k_octet_stream);
}

}  // namespace
}  // namespace sash
