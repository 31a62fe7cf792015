#include "shell/config/command_authority.h"

namespace quillmarch {

// Until the manifests are built the authority grants nothing, so every
// plug-in command is refused.
sash::ManifestTable build_permission_manifests() { return {}; }

sash::CommandAuthority build_command_authority() { return sash::CommandAuthority(); }

}  // namespace quillmarch
