#pragma once

// The updater plug-in ("updater"). Commands, all answered asynchronously:
//   check                    -> null, or {rid, currentVersion, version, date,
//                               body, rawJson} for a newer version
//   download {rid}           fetches the archive and checks its signature,
//                            emitting k_download_event to the pages
//   install {rid}            checks the signature again and installs
//   download_and_install {rid}
// Only https addresses are used, with the system's certificate checks. An
// archive is installed only when its Minisign signature verifies against
// the settings' `pubkey`; otherwise nothing on disk changes.
//
// The Linux archive is the new program itself (a raw ELF executable): it
// replaces the running program's file in one rename. The running instance
// keeps its old image until it is restarted (process plug-in `restart`).

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sash/core/app.h"
#include "sash/http/http_client.h"
#include "sash/plugins/minisign.h"

namespace sash::plugins::updater {

// Payload {"rid": n, "event": "Started"|"Progress"|"Finished", "data": {...}}:
// Started carries "contentLength" (null while unknown), Progress
// "chunkLength" (bytes received since the last event).
inline constexpr std::string_view k_download_event = "updater-download-progress";

struct Options {
  // The settings object to use instead of the configuration's "updater".
  std::optional<nlohmann::json> settings;
  // The file an update replaces; empty: the running program's file.
  std::optional<std::filesystem::path> install_target;
  // The HTTP client's options; an empty user agent becomes the package's
  // name and version. Only tests set extra_ca_file.
  http::ClientOptions client;
  // The version updates are compared with; empty: the package's version.
  std::optional<SemVer> current_version;
};

std::unique_ptr<Plugin> init(Options options = {});

// Checks `archive` against the signature file given in Base64 (the update
// answer's "signature") and the trusted key. Fails with a text that says
// the update is refused and why.
Status verify_archive(const minisign::PublicKey& key, std::string_view signature_base64,
                      std::span<const std::uint8_t> archive);

// Installs a verified archive, a Linux program, over `target` (on Windows
// the archive would be an installer to start). Blocking; on failure
// `target` is unchanged.
Status install_archive(const std::filesystem::path& target, std::span<const std::uint8_t> archive);

}  // namespace sash::plugins::updater
