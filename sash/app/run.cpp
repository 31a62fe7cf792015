#include "sash/app/run.h"

#include <cstdio>
#include <cstdlib>

#include "sash/plugins/core/modules.h"

namespace sash {

Status run_app(Builder builder, AppContext context) {
  auto code = std::move(builder)
                  .modules(modules::builtin_modules())
                  .run_on(std::move(context), make_default_backend());
  if (!code) return fail(std::move(code.error()));
  // Work still in flight (downloads, blob writes) is abandoned: blobs only
  // appear through a rename, so nothing half-written becomes visible.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(*code);
}

}  // namespace sash
