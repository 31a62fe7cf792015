/*
 * Parses minisign public-key and signature files into fixed-size byte arrays and verifies
 * signatures with OpenSSL's Ed25519. Both parsers split the text with split_lines, check line
 * prefixes and require any further lines to be blank. They then Base64-decode the data lines and
 * slice them at fixed offsets: two algorithm bytes, an eight-byte key id, then the key or
 * signature. verify takes a parsed key and signature and checks, in order, the key id, the
 * signature over the data or its BLAKE2b-512 digest, and the global signature that binds the
 * trusted comment.
 */
#include "sash/plugins/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include "sash/base/ascii.h"

namespace sash::plugins::minisign {

namespace {

// Only the prefix is checked; the comment text after it is ignored for keys and kept for
// signatures.
constexpr std::string_view k_untrusted_prefix = "untrusted comment: ";
constexpr std::string_view k_trusted_prefix = "trusted comment: ";

// Deleters that free the OpenSSL objects on every return path of ed25519_verify.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Splits a text file into lines; a final line end is optional and "\r\n"
// counts as one line end.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Example: "a\r\n\nb" gives "a", "", "b", while "a\n" gives just "a" because the loop stops once
  // the text is empty; empty input gives no lines.
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Ed25519 verification of `message` under the raw 32-byte key.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> sig,
                    std::span<const std::uint8_t> message) {
  // Any OpenSSL setup failure is reported as false, the same as a signature that does not match.
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 in OpenSSL takes no digest type, hence the null arguments, and is verified in one shot
  // with EVP_DigestVerify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

Result<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  // Fails if the OpenSSL build lacks BLAKE2b-512 or writes a digest of any length other than 64
  // bytes.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
      size != digest.size()) {
    return fail("BLAKE2b-512 is not available");
  }
  return digest;
}

}  // namespace

Result<PublicKey> parse_public_key_file(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 2 || !lines[0].starts_with(k_untrusted_prefix)) {
    return fail("invalid public key: expected an untrusted comment line and a key line");
  }
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (!trim_ascii_space(lines[i]).empty())
      return fail("invalid public key: unexpected text after the key line");
  }
  auto raw = decode_base64(lines[1]);
  if (!raw) return fail(raw.error().with_context("invalid public key"));
  // 42 bytes: two algorithm bytes, the eight-byte key id at offset 2 and the 32-byte key at offset
  // 10.
  if (raw->size() != 42) return fail("invalid public key: the key line has the wrong length");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return fail("invalid public key: not an Ed25519 key");
  }
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<PublicKey> parse_public_key_setting(std::string_view base64_of_file) {
  auto file = decode_base64(base64_of_file);
  if (!file) return fail(file.error().with_context("invalid public key"));
  // The decoded bytes are read as the text of a public-key file.
  return parse_public_key_file(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<Signature> parse_signature_file(std::string_view text) {
  auto lines = split_lines(text);
  // Four lines are needed, and any further lines may only be blank.
  if (lines.size() < 4) return fail("invalid signature: the signature file is incomplete");
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!trim_ascii_space(lines[i]).empty())
      return fail("invalid signature: unexpected text after the signature");
  }
  if (!lines[0].starts_with(k_untrusted_prefix)) {
    return fail("invalid signature: the untrusted comment line is missing");
  }
  if (!lines[2].starts_with(k_trusted_prefix)) {
    return fail("invalid signature: the trusted comment line is missing");
  }
  auto sig = decode_base64(lines[1]);
  if (!sig) return fail(sig.error().with_context("invalid signature"));
  // 74 bytes: two algorithm bytes, the eight-byte key id at offset 2 and the 64-byte signature at
  // offset 10.
  if (sig->size() != 74) return fail("invalid signature: the signature line has the wrong length");
  Signature s;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    s.algorithm = Algorithm::ed25519;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    s.algorithm = Algorithm::ed25519_prehashed;
  } else {
    return fail("invalid signature: unknown signature algorithm");
  }
  std::copy_n(sig->begin() + 2, 8, s.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, s.signature.begin());
  // The trusted comment keeps its exact text, minus the prefix and any line-end \r, because the
  // global signature covers these bytes.
  s.trusted_comment = std::string(lines[2].substr(k_trusted_prefix.size()));
  // The fourth line is the bare 64-byte global signature, with no algorithm bytes or key id.
  auto global = decode_base64(lines[3]);
  if (!global) return fail(global.error().with_context("invalid signature"));
  if (global->size() != 64) {
    return fail("invalid signature: the global signature has the wrong length");
  }
  std::copy_n(global->begin(), 64, s.global_signature.begin());
  return s;
}

std::string key_id_hex(const KeyId& id) {
  // minisign prints the id as a little-endian 64-bit number.
  std::string out;
  // Walking the bytes from last to first, high nibble then low, prints the little-endian number;
  // bytes 01 02 ... 08 give "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out.push_back(sash::upper_hex_digit(*it >> 4));
    out.push_back(sash::upper_hex_digit(*it));
  }
  return out;
}

Status verify(const PublicKey& key, const Signature& signature,
              std::span<const std::uint8_t> data) {
  // The key id is compared first, so a file signed with another key gets a message naming both ids
  // instead of a bare mismatch.
  if (signature.key_id != key.key_id) {
    return fail(fmt::format("the signature was made with key {}, not with the trusted key {}",
                            key_id_hex(signature.key_id), key_id_hex(key.key_id)));
  }
  bool ok = false;
  // The pre-hashed form signs the 64-byte BLAKE2b-512 digest of the data; the legacy form signs
  // the data itself.
  if (signature.algorithm == Algorithm::ed25519_prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return fail(digest.error());
    ok = ed25519_verify(key.key, signature.signature, *digest);
  } else {
    ok = ed25519_verify(key.key, signature.signature, data);
  }
  if (!ok) return fail("the signature does not match the file");
  // The global message is the 64 signature bytes followed by the trusted comment text, so an
  // edited comment fails here even when the file signature holds.
  Bytes global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signature.global_signature, global_message)) {
    return fail("the trusted comment's signature does not match");
  }
  return {};
}

}  // namespace sash::plugins::minisign
