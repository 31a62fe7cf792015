/*
 * Serves the compressed client files by key. A lookup finds the slot in the perfect-hash map and
 * decompresses its brotli stream into a buffer of the recorded size, rejecting any length
 * mismatch. for_each hands out the stored streams without decoding them. page_hashes joins a
 * page's own CSP hashes with the shared script hashes.
 */
#include "shell/config/embedded_client_files.h"

#include <brotli/decode.h>

#include <cstdio>

namespace quillmarch {

std::optional<sash::Bytes> EmbeddedClientFiles::get(std::string_view key) const {
  const auto* slot = m_files.find(key);
  if (!slot) return std::nullopt;
  const EmbeddedFile& file = slot->value;
  sash::Bytes out(file.size);
  // decoded starts as the buffer's capacity and comes back as the number of bytes written, so the
  // decoder cannot write past the recorded size.
  std::size_t decoded = out.size();
  auto result =
      BrotliDecoderDecompress(file.stream.size(), file.stream.data(), &decoded, out.data());
  // A stream that stops short fails too: a file recorded as 100 bytes that decodes to 90 reports
  // success, but decoded is 90, so nothing is returned.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
    std::fprintf(stderr, "embedded client file %.*s does not decode to its %zu bytes\n",
                 static_cast<int>(key.size()), key.data(), file.size);
    return std::nullopt;
  }
  return out;
}

void EmbeddedClientFiles::for_each(
    const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const {
  for (const auto& slot : m_files.slots()) fn(slot.key, slot.value.stream);
}

std::vector<sash::CspHash> EmbeddedClientFiles::page_hashes(std::string_view page) const {
  std::vector<sash::CspHash> hashes;
  if (const auto* own = m_page_hashes.find(page))
    hashes.assign(own->value.begin(), own->value.end());
  // Script hashes come after the page's own, so a page with no entry still gets every script hash.
  hashes.insert(hashes.end(), m_script_hashes.begin(), m_script_hashes.end());
  return hashes;
}

}  // namespace quillmarch
