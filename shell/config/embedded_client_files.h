#pragma once

// The client files compiled into the program (generated at build time from
// the client build output) and the provider that serves them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sash/core/assets.h"
#include "sash/phf/perfect_hash_map.h"

namespace quillmarch {

// One stored file: its complete brotli stream and the length it decodes to
// (so a lookup allocates its buffer once).
struct EmbeddedFile {
  std::span<const std::uint8_t> stream;
  std::size_t size = 0;
};

// The provider record: views on constant tables (the generated ones in the
// program, or any tables that outlive the record). Copying it copies views
// only; nothing is built, sorted or decompressed when it is made. All
// operations are const and safe from any thread at once.
class EmbeddedClientFiles final : public sash::AssetProvider {
 public:
  using FileMap = sash::phf::PerfectHashMap<EmbeddedFile>;
  using PageHashMap = sash::phf::PerfectHashMap<std::span<const sash::CspHash>>;

  EmbeddedClientFiles(FileMap files, std::span<const sash::CspHash> script_hashes,
                      PageHashMap page_hashes)
      : m_files(files), m_script_hashes(script_hashes), m_page_hashes(page_hashes) {}

  // Start hook: there is nothing to prepare.
  void setup() override {}
  // The file's bytes, decoded into a fresh buffer on every call; nothing when
  // `key` is not exactly a key of `files` (or, which the build rules out,
  // its stream does not decode to its recorded length: one line on stderr).
  std::optional<sash::Bytes> get(std::string_view key) const override;
  // Every entry of `files` in slot order with its stored (compressed) stream.
  void for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn)
      const override;
  // The page's own entries of `page_hashes` followed by every script hash.
  std::vector<sash::CspHash> page_hashes(std::string_view page) const override;

  const FileMap& files() const { return m_files; }
  std::span<const sash::CspHash> script_hashes() const { return m_script_hashes; }
  const PageHashMap& page_hashes() const { return m_page_hashes; }

 private:
  FileMap m_files;
  std::span<const sash::CspHash> m_script_hashes;
  PageHashMap m_page_hashes;
};

// The record of the generated table (defined in the generated sources).
EmbeddedClientFiles embedded_client_files();

}  // namespace quillmarch
