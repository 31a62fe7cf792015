/*
 * Table test of decide_response: each case pairs a Content-Disposition value, or none, and the
 * shown flag with the expected use, and a failure prints both inputs.
 */
#include "sash/gtk/download_policy.h"

#include <gtest/gtest.h>

namespace sash::gtk {
namespace {

TEST(DecideResponse, RefusesWhatWebKitWouldSaveAsAFile) {
  struct Case {
    std::optional<std::string_view> disposition;
    bool type_shown;
    ResponseUse want;
  };
  // The cases cover an absent or empty header, "inline" in mixed case and spacing, a header of
  // parameters only, several spellings of attachment, an unknown type, and a type that merely
  // begins with "inline".
  const Case cases[] = {
      {std::nullopt, true, ResponseUse::show},
      {std::nullopt, false, ResponseUse::refuse},
      {"inline", true, ResponseUse::show},
      {" InLine ; filename=\"a.pdf\"", true, ResponseUse::show},
      {"inline", false, ResponseUse::refuse},
      {"", true, ResponseUse::show},
      {"; filename=notes.txt", true, ResponseUse::show},
      {"attachment", true, ResponseUse::refuse},
      {"ATTACHMENT; filename=\"notes.txt\"", true, ResponseUse::refuse},
      {"\tattachment\t;filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", true, ResponseUse::refuse},
      // An unknown type is handled as "attachment", as WebKit may do.
      {"form-data; name=x", true, ResponseUse::refuse},
      {"inlinex", true, ResponseUse::refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_response(c.disposition, c.type_shown), c.want)
        << (c.disposition ? std::string(*c.disposition) : "(none)") << " shown=" << c.type_shown;
  }
}

}  // namespace
}  // namespace sash::gtk
