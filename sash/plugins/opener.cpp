#include "sash/plugins/opener.h"

namespace sash::plugins::opener {

namespace {

class ThePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  bool invoke(const AppHandle&, std::string_view, CommandCall&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> init() { return std::make_unique<ThePlugin>(); }

}  // namespace sash::plugins::opener
