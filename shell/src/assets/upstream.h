#pragma once

// The store's one road to the network.

#include <memory>
#include <optional>
#include <string>

#include "sash/core/runtime.h"
#include "shell/src/assets/asset_store.h"

namespace quillmarch {

// Downloads `path` (no leading '/') with `query` from the store's asset host
// under one of the 24 download permits and, with a key, writes the blob on
// the blocking pool before completing. Both go into the URL as they are, for
// the HTTP client to read by the URL rules: a caller holding a decoded path
// encodes it first (upstream_path). Completes with the whole body
// or one of the messages "semaphore closed: {}", "fetch {url}: {}", "upstream {status reason} for
// {url}", "read body {url}: {}". The arguments are owned so the call may outlive its caller's
// buffers.
sash::Task<sash::Result<sash::Bytes>> fetch_upstream(std::shared_ptr<AssetStore> store,
                                                     std::string path, std::string query,
                                                     std::optional<std::string> key);

}  // namespace quillmarch
