/*
 * Pure helpers for the updater: the build's target and architecture names, reading the settings
 * object, filling endpoint templates, insisting on https, and reading the update host's answer.
 * The settings need a non-empty list of text endpoints and a text public key that the minisign
 * parser accepts. An answer gives a version and optional notes and date, then either url and
 * signature at the top level or inside "platforms" under the given platform key. Every failure
 * returns a message naming the member at fault.
 */
#include "sash/plugins/update_answer.h"

#include <fmt/format.h>
#include "sash/base/ascii.h"

namespace sash::plugins::updater {

std::string_view current_target() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string_view current_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
#error "unknown processor architecture for the updater"
#endif
}

Result<Settings> parse_settings(const nlohmann::json& settings) {
  if (!settings.is_object()) return fail("the updater settings must be an object");
  Settings out;
  auto endpoints = settings.find("endpoints");
  // A missing member, a non-array and an empty array are all refused with the same message.
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty()) {
    return fail("the updater settings need a non-empty list `endpoints`");
  }
  for (const auto& e : *endpoints) {
    // One non-text endpoint refuses the whole settings object; the endpoints read before it are
    // dropped with `out`.
    if (!e.is_string()) return fail("every updater endpoint must be a text");
    out.endpoints.push_back(e.get<std::string>());
  }
  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string()) {
    return fail("the updater settings need a text `pubkey`");
  }
  auto key = minisign::parse_public_key_setting(pubkey->get_ref<const std::string&>());
  // The minisign parser's error is kept and this context added before it.
  if (!key) return fail(key.error().with_context("the updater `pubkey` is unusable"));
  out.pubkey = *key;
  return out;
}

std::string fill_endpoint(std::string_view endpoint, std::string_view target,
                          std::string_view arch) {
  constexpr std::string_view k_target = "{{target}}";
  constexpr std::string_view k_arch = "{{arch}}";
  std::string out;
  // Scans left to right: at each position a whole "{{target}}" or "{{arch}}" is replaced,
  // otherwise one character is copied. E.g. "/{{arch}}/{x}" with arch "aarch64" gives
  // "/aarch64/{x}"; single braces and other names stay as written.
  while (!endpoint.empty()) {
    if (endpoint.starts_with(k_target)) {
      out += target;
      endpoint.remove_prefix(k_target.size());
    } else if (endpoint.starts_with(k_arch)) {
      out += arch;
      endpoint.remove_prefix(k_arch.size());
    } else {
      out.push_back(endpoint.front());
      endpoint.remove_prefix(1);
    }
  }
  return out;
}

Status require_https(std::string_view url, std::string_view what) {
  auto colon = url.find(':');
  std::string scheme = to_lower_ascii(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  if (colon == std::string_view::npos || scheme != "https" ||
      !url.substr(colon).starts_with("://")) {
    return fail(
        fmt::format("the {} {} is not an https address; the updater uses https only", what, url));
  }
  return {};
}

namespace {

Result<std::string> text_member(const nlohmann::json& obj, std::string_view key,
                                std::string_view where) {
  auto it = obj.find(key);
  // `where` is appended after the key, e.g. "`url` for linux-x86_64", so messages name the
  // platform entry.
  if (it == obj.end()) return fail(fmt::format("the update answer has no `{}`{}", key, where));
  if (!it->is_string())
    return fail(fmt::format("the update answer's `{}`{} is not a text", key, where));
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  // An explicit null counts as absent rather than as a wrong type.
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(fmt::format("the update answer's `{}` is not a text", key));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<UpdateOffer> parse_update_answer(const nlohmann::json& answer,
                                        std::string_view platform_key) {
  if (!answer.is_object()) return fail("the update answer is not a JSON object");
  UpdateOffer offer;
  auto version = text_member(answer, "version", "");
  if (!version) return fail(version.error());
  offer.version_text = *version;
  std::string_view v = offer.version_text;
  // The leading "v" is dropped only for parsing; version_text keeps what the host wrote, e.g.
  // "v1.0.0-beta.2".
  if (v.starts_with('v')) v.remove_prefix(1);
  auto parsed = SemVer::parse(v);
  if (!parsed) {
    return fail(fmt::format("the update answer's version {} is not a semantic version",
                            offer.version_text));
  }
  offer.version = *parsed;
  auto notes = optional_text(answer, "notes");
  if (!notes) return fail(notes.error());
  offer.notes = *notes;
  auto date = optional_text(answer, "pub_date");
  if (!date) return fail(date.error());
  offer.pub_date = *date;

  const nlohmann::json* entry = &answer;
  std::string where;
  // The platform form is used only when "platforms" is present and "url" is not; an answer with
  // both is read in the direct form.
  if (answer.contains("platforms") && !answer.contains("url")) {
    const nlohmann::json& platforms = answer["platforms"];
    if (!platforms.is_object()) return fail("the update answer's `platforms` is not an object");
    if (!platforms.contains(platform_key)) {
      return fail(
          fmt::format("the update answer offers nothing for the platform {}", platform_key));
    }
    // The key was just found, so this lookup reads the existing entry.
    const nlohmann::json& found = platforms[std::string(platform_key)];
    if (!found.is_object()) {
      return fail(fmt::format("the update answer's entry for {} is not an object", platform_key));
    }
    entry = &found;
    where = fmt::format(" for {}", platform_key);
  }
  auto url = text_member(*entry, "url", where);
  if (!url) return fail(url.error());
  auto signature = text_member(*entry, "signature", where);
  if (!signature) return fail(signature.error());
  offer.url = *url;
  offer.signature = *signature;
  // The whole answer is kept, including members this parser does not read.
  offer.raw = answer;
  return offer;
}

}  // namespace sash::plugins::updater
