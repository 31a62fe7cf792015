#pragma once

#include <memory>

#include "sash/core/app.h"

namespace sash::plugins::updater {

std::unique_ptr<Plugin> init();

}  // namespace sash::plugins::updater
