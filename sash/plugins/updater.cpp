#include "sash/plugins/updater.h"

namespace sash::plugins::updater {

namespace {

class ThePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  bool invoke(const AppHandle&, std::string_view, CommandCall&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> init() { return std::make_unique<ThePlugin>(); }

}  // namespace sash::plugins::updater
