#include "shell/src/assets/asset_scheme.h"

namespace quillmarch {

// TEMPORARY: replaced by the scheme handler.
void handle_asset_request(const sash::AppHandle&, sash::SchemeRequest, sash::SchemeResponder responder) {
  responder.respond(sash::SchemeResponse{503, {}, {}});
}

}  // namespace quillmarch
