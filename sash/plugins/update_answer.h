#pragma once

// The update host's answer and the updater's settings, as pure functions:
// endpoint templates, the platform key, the answer's two forms and the
// version comparison. Safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sash/base/result.h"
#include "sash/core/context.h"
#include "sash/plugins/minisign.h"

namespace sash::plugins::updater {

// The operating-system target and processor architecture the endpoint
// templates and the "platforms" keys name for this build.
std::string_view current_target();
std::string_view current_arch();

// The updater's settings object: {"endpoints": [text...], "pubkey": text}.
struct Settings {
  std::vector<std::string> endpoints;
  minisign::PublicKey pubkey;
};

// Reads the settings object. Fails with a text naming the bad member.
Result<Settings> parse_settings(const nlohmann::json& settings);

// `endpoint` with every "{{target}}" and "{{arch}}" replaced.
std::string fill_endpoint(std::string_view endpoint, std::string_view target,
                          std::string_view arch);

// Fails unless `url` is an https address: the updater uses no other.
Status require_https(std::string_view url, std::string_view what);

// One offered update as the answer gives it for our platform.
struct UpdateOffer {  // NOLINT(bugprone-exception-escape): json moves without throwing
  SemVer version;
  std::string version_text;  // as the host wrote it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // Base64 of the signature file
  nlohmann::json raw;     // the whole answer
};

// Reads an answer: "version", optional "notes" and "pub_date", and either
// "url" and "signature" directly or "platforms"[platform_key] holding them
// (platform_key like "linux-x86_64"). A leading "v" of the version is
// allowed. Fails with a text saying what is missing or malformed.
Result<UpdateOffer> parse_update_answer(const nlohmann::json& answer,
                                        std::string_view platform_key);

}  // namespace sash::plugins::updater
