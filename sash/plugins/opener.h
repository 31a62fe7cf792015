#pragma once

#include <memory>

#include "sash/core/app.h"

namespace sash::plugins::opener {

std::unique_ptr<Plugin> init();

}  // namespace sash::plugins::opener
