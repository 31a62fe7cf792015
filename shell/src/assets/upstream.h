#pragma once

// The store's one road to the network: one GET of the asset host, its
// failures worded for the log. Knows nothing of blobs.

#include <string>
#include <string_view>

#include "sash/base/bytes.h"
#include "sash/base/result.h"
#include "sash/core/runtime.h"
#include "sash/http/http_client.h"

namespace quillmarch {

// "{base}/{path}", with "?{query}" when the query is not empty. Both go in as
// they are, for the HTTP client to read by the URL rules: a caller holding a
// decoded path encodes it first (upstream_path).
std::string upstream_url(std::string_view base, std::string_view path, std::string_view query);

// GET of `url` through `client`. Completes with the whole body of a 2xx
// answer or one of the messages "fetch {url}: {}", "upstream {status
// reason} for {url}", "read body {url}: {}".
sash::Task<sash::Result<sash::Bytes>> download(sash::http::Client client, std::string url);

}  // namespace quillmarch
