#include "sash/base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sash {
namespace {

std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

TEST(Base64, DecodesStrictStandardBase64) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> out;  // nullopt: must fail
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {" Zm9v\n", "foo"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg=", std::nullopt},           // length not a multiple of 4
      {"Zg=a", std::nullopt},          // data after padding
      {"=Zg=", std::nullopt},          // padding first
      {"Zm9vZg==Zm9v", std::nullopt},  // padding inside
      {"Z!==", std::nullopt},          // outside the alphabet
      {"Zm-_", std::nullopt},          // URL-safe alphabet is not accepted
  };
  for (const auto& c : cases) {
    auto got = decode_base64(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in << ": " << got.error();
      EXPECT_EQ(text_of(*got), *c.out) << c.in;
      // What decodes encodes back to its trimmed form.
      EXPECT_EQ(encode_base64(*c.out), c.in == " Zm9v\n" ? "Zm9v" : c.in);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(got.error().message().starts_with("invalid Base64: ")) << got.error();
    }
  }
}

}  // namespace
}  // namespace sash
