#pragma once

#include "sash/core/acl.h"

namespace quillmarch {

// The 13 permission manifests, in build order.
sash::ManifestTable build_permission_manifests();

// The resolved grants of window "main", from its capability against the
// manifests.
sash::CommandAuthority build_command_authority();

}  // namespace quillmarch
