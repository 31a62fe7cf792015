// Feeds arbitrary request URIs to the scheme's text side and checks what the
// handler relies on: the path is valid UTF-8 without a leading '/', the
// query is the tail of the URI before any fragment, the key value lies
// inside one '&' piece of it, and every answer has its five headers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sash/base/utf8.h"
#include "shell/src/assets/asset_request.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarch;
  std::string_view uri(reinterpret_cast<const char*>(data), size);

  auto request = parse_asset_uri(uri);
  check(sash::to_valid_utf8(request.path) == request.path);
  check(request.path.empty() || request.path.front() != '/');
  // Nothing of the fragment is read.
  std::string_view requested = sash::without_fragment(uri);
  check(requested.ends_with(request.query));
  check(request.query.empty() || requested.find('?') != std::string_view::npos);

  check(percent_decode(uri).size() <= uri.size());
  check(sash::to_valid_utf8(sash::to_valid_utf8(uri)) == sash::to_valid_utf8(uri));

  std::string_view query = request.query;
  if (auto value = key_parameter(query)) {
    check(value->data() >= query.data() + 2);
    check(value->data() + value->size() <= query.data() + query.size());
    check(value->find('&') == std::string_view::npos);
    std::string_view piece_start(value->data() - 2, 2);
    check(piece_start == "v=");
    // The piece starts the query or follows a '&'.
    check(value->data() - 2 == query.data() || value->data()[-3] == '&');
  } else {
    check(!query.starts_with("v=") && query.find("&v=") == std::string_view::npos);
  }

  check(!mime_for_extension(request.path).empty());
  auto response = asset_response(200, mime_for_extension(request.path), {}, AssetSource::store);
  check(response.headers.size() == 5);
  (void)is_forbidden_path(request.path);
  return 0;
}
