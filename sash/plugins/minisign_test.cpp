/*
 * Tests the minisign parsers and verify. Malformed public-key files must be rejected, and in the
 * Verify fixture, keys and signatures from the reference minisign tool must verify in both the
 * pre-hashed and legacy forms. Every kind of tampering must fail with an error containing the
 * expected text. The fixture makes a trusted key pair and another key pair in a temporary
 * directory and writes the data file they sign; each tampering case supplies a signature-file text
 * and an optional edit to the data.
 */
#include "sash/plugins/minisign.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "sash/plugins/testing/plugin_test_support.h"

namespace sash::plugins::minisign {
namespace {

using sash::plugins::testing::encode_base64;
using sash::plugins::testing::MinisignKeys;
using sash::plugins::testing::TempDir;
using sash::plugins::testing::write_file;

// Copies the bytes into a std::string so they can be Base64-encoded.
std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

TEST(PublicKey, MalformedFilesAreRejected) {
  const std::string key_line = "RWTl8zdgssZNTWu0SZT60jSptuoQ1d+jQAN59oXEqwnY9foUOdeH3hrn";
  // CRLF line ends exercise the \r stripping in split_lines.
  auto good = parse_public_key_file("untrusted comment: minisign public key 4D4DC6B26037F3E5\r\n" +
                                    key_line + "\r\n");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(key_id_hex(good->key_id), "4D4DC6B26037F3E5");

  // The fourth entry decodes to the right 42-byte length, but its first bytes are not "Ed", so it
  // fails the algorithm check rather than the length check.
  const std::string bad[] = {
      key_line + "\n",                             // no comment line
      "untrusted comment: x\n",                    // no key line
      "untrusted comment: x\nRWTl8zdgssZNTWu0\n",  // too short
      "untrusted comment: x\n" + encode_base64(std::string("Xd") + std::string(40, 'a')) + "\n",
      "untrusted comment: x\n" + key_line + "\nmore\n",  // trailing text
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_public_key_file(text)) << text;
}

// Keys and signatures made by the reference minisign tool.
class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both key pairs must exist, since every later step signs or verifies with them.
    ASSERT_TRUE(m_trusted.ok()) << "minisign -G failed";
    ASSERT_TRUE(m_other.ok()) << "minisign -G failed";
    write_file(m_file, m_data);
  }
  PublicKey trusted() const {
    // Reads the trusted key through the Base64 setting form, the same path the updater's pubkey
    // setting takes.
    auto key = parse_public_key_setting(m_trusted.pubkey_setting());
    EXPECT_TRUE(key) << key.error();
    return *key;
  }

  TempDir m_dir;
  MinisignKeys m_trusted{m_dir.path(), "trusted"};
  MinisignKeys m_other{m_dir.path(), "other"};
  std::filesystem::path m_file = m_dir / "update.bin";
  // The literal is split so the hex escape ends after \x7f, and the explicit length 4 keeps all
  // four bytes; the data is 5007 bytes long, so index 100 used below is in range.
  std::string m_data = std::string(
                           "\x7f"
                           "ELF",
                           4) +
                       std::string(5000, 'q') + "end";
};

TEST_F(Verify, ReferenceSignaturesVerifyInBothForms) {
  for (auto form : {MinisignKeys::Form::prehashed, MinisignKeys::Form::legacy}) {
    auto sig = parse_signature_file(m_trusted.sign(m_file, form));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->algorithm, form == MinisignKeys::Form::legacy ? Algorithm::ed25519
                                                                 : Algorithm::ed25519_prehashed);
    // The expected text is the trusted comment that the sign helper produces.
    EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:update");
    Bytes data(m_data.begin(), m_data.end());
    EXPECT_TRUE(verify(trusted(), *sig, data));
  }
}

TEST_F(Verify, EveryTamperingIsRefused) {
  auto key = trusted();
  // Rewrites the second line of a signature file through its raw bytes.
  auto edit_sig_line = [](const std::string& file, const std::function<void(Bytes&)>& edit) {
    // Everything from the second newline onward is kept as is, so only the signature line changes.
    auto first = file.find('\n');
    auto second = file.find('\n', first + 1);
    auto raw = *decode_base64(file.substr(first + 1, second - first - 1));
    edit(raw);
    return file.substr(0, first + 1) + encode_base64(text_of(raw)) + file.substr(second);
  };

  struct Case {
    std::string name;
    std::function<std::string()> signature_file;
    std::function<void(Bytes&)> data_edit;
    std::string expected;  // part of the error text
  };
  auto prehashed = [this] { return m_trusted.sign(m_file, MinisignKeys::Form::prehashed); };
  auto legacy = [this] { return m_trusted.sign(m_file, MinisignKeys::Form::legacy); };
  // Each case must fail, and the expected text in its error shows which check caught it.
  const Case cases[] = {
      {"flipped byte, pre-hashed", prehashed, [](Bytes& d) { d[100] ^= 1; },
       "does not match the file"},
      {"flipped byte, legacy", legacy, [](Bytes& d) { d[100] ^= 1; }, "does not match the file"},
      {"appended byte", prehashed, [](Bytes& d) { d.push_back(0); }, "does not match the file"},
      {"another key",
       [this] { return m_other.sign(m_file, MinisignKeys::Form::prehashed); },
       {},
       "not with the trusted key"},
      {"another key wearing the trusted key's id",
       [&] {
         // The other key's signature now carries the trusted id, so the id check passes and only
         // Ed25519 verification can catch it.
         return edit_sig_line(m_other.sign(m_file, MinisignKeys::Form::prehashed), [&](Bytes& raw) {
           std::copy(key.key_id.begin(), key.key_id.end(), raw.begin() + 2);
         });
       },
       {},
       "does not match the file"},
      {"pre-hashed signature relabelled legacy",
       [&] { return edit_sig_line(prehashed(), [](Bytes& raw) { raw[1] = 'd'; }); },
       {},
       "does not match the file"},
      {"edited trusted comment",
       [&] {
         auto s = prehashed();
         auto at = s.find("timestamp:1");
         // Replaces the 11 characters of "timestamp:1" while leaving the signature lines intact,
         // so only the global signature check can fail.
         return s.replace(at, 11, "timestamp:9");
       },
       {},
       "trusted comment"},
      {"truncated file",
       [&] {
         auto s = prehashed();
         // Cutting before the trusted comment leaves two lines, fewer than the four required.
         return s.substr(0, s.find("trusted comment:"));
       },
       {},
       "incomplete"},
      {"signature line cut short",
       [&] {
         auto s = prehashed();
         auto first = s.find('\n');
         // Removing eight Base64 characters leaves a line that either decodes to the wrong length
         // or fails to decode; both errors carry "invalid signature".
         return s.erase(first + 1, 8);
       },
       {},
       "invalid signature"},
      {"unknown algorithm",
       [&] { return edit_sig_line(prehashed(), [](Bytes& raw) { raw[0] = 'X'; }); },
       {},
       "unknown signature algorithm"},
      {"not a signature file", [] { return std::string("hello\n"); }, {}, "invalid signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data(m_data.begin(), m_data.end());
    if (c.data_edit) c.data_edit(data);
    auto file = c.signature_file();
    ASSERT_FALSE(file.empty());
    auto sig = parse_signature_file(file);
    // A parse failure is wrapped in a Status so that parse and verify failures are checked the
    // same way.
    Status result = sig ? verify(key, *sig, data) : Status(fail(sig.error()));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find(c.expected), std::string::npos) << result.error();
  }
}

}  // namespace
}  // namespace sash::plugins::minisign
