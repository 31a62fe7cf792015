// Feeds arbitrary bytes to what the updater reads from outside: the update
// host's answer (JSON, either form), the Minisign signature inside it, and
// public-key text. Every input must be answered (an offer, a key, a
// signature or an error text), never a crash, an exception or a hang.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sash/plugins/minisign.h"
#include "sash/plugins/update_answer.h"

namespace {

namespace minisign = sash::plugins::minisign;
namespace updater = sash::plugins::updater;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void check_answered(const sash::Result<T>& r) {
  if (!r) check(!r.error().message().empty());
}

// The key and the archive that the seed signatures were made with, so that
// a mutated signature reaches the checks past the key id.
constexpr std::string_view k_seed_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTIwMjdBQTVFNzZDMzdDOApSV1RJTjJ6bnBYb0NFcH"
    "JRSU53OXluY3hKLzV5SEQxUTl2RmRuVnNpeS85c09XMnRIUUhUc1g1bQo=";
constexpr std::string_view k_seed_archive = "quillmarch update archive\n";

const minisign::PublicKey& seed_key() {
  static const minisign::PublicKey key = [] {
    auto parsed = minisign::parse_public_key_setting(k_seed_key);
    check(parsed.has_value());
    return *parsed;
  }();
  return key;
}

void read_signature_file(std::string_view text) {
  auto signature = minisign::parse_signature_file(text);
  check_answered(signature);
  if (!signature) return;
  check(signature->trusted_comment.find('\n') == std::string::npos);
  std::span<const std::uint8_t> archive(
      reinterpret_cast<const std::uint8_t*>(k_seed_archive.data()), k_seed_archive.size());
  check_answered(minisign::verify(seed_key(), *signature, archive));
}

// As the updater reads an offer's signature: Base64 of the whole file.
void read_signature_text(std::string_view base64) {
  auto file = sash::decode_base64(base64);
  check_answered(file);
  if (!file) return;
  read_signature_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

void read_answer(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return;
  static const sash::SemVer current = *sash::SemVer::parse("0.3.4");
  for (std::string_view platform : {"linux-x86_64", "windows-x86_64"}) {
    auto offer = updater::parse_update_answer(json, platform);
    check_answered(offer);
    if (!offer) continue;
    check(offer->raw == json);
    (void)(offer->version > current);
    check(!offer->version.to_string().empty());
    read_signature_text(offer->signature);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  read_answer(text);
  read_signature_file(text);
  read_signature_text(text);
  check_answered(minisign::parse_public_key_file(text));
  check_answered(minisign::parse_public_key_setting(text));
  return 0;
}
