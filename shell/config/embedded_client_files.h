#pragma once

// The client files compiled into the program (generated at build time from
// the client build output) and the provider that serves them.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sash/core/assets.h"

namespace quillmarch {

// The provider record. Views on constant data; copying it copies views only.
class EmbeddedClientFiles final : public sash::AssetProvider {
 public:
  std::optional<sash::Bytes> get(std::string_view key) const override;
  void for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn)
      const override;
  std::vector<sash::CspHash> page_hashes(std::string_view page) const override;
};

// The record of the generated table.
EmbeddedClientFiles embedded_client_files();

}  // namespace quillmarch
