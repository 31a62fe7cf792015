#pragma once

// Minisign public keys and signatures, and their verification with Ed25519
// (OpenSSL). Pure functions; safe to call from any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sash/base/base64.h"
#include "sash/base/result.h"
#include "sash/core/http_types.h"

namespace sash::plugins::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm {
  ed25519,            // "Ed": the signature is over the file itself (legacy)
  ed25519_prehashed,  // "ED": the signature is over the file's BLAKE2b-512 digest
};

struct Signature {
  Algorithm algorithm = Algorithm::ed25519_prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A public-key file: an untrusted-comment line, then the Base64 key line.
// Fails with a text saying what is wrong.
Result<PublicKey> parse_public_key_file(std::string_view text);

// The updater's `pubkey` setting: the standard Base64 form of a whole
// public-key file.
Result<PublicKey> parse_public_key_setting(std::string_view base64_of_file);

// A signature file: untrusted comment, signature line, trusted comment,
// global signature line.
Result<Signature> parse_signature_file(std::string_view text);

// The key id as minisign prints it (16 upper-case hex digits).
std::string key_id_hex(const KeyId& id);

// Checks that `signature` was made by `key` over `data`: key id, the
// signature itself, and the global signature over signature || trusted
// comment. Any mismatch is a failure naming what did not match.
Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

}  // namespace sash::plugins::minisign
