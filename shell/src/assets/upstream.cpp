#include "shell/src/assets/upstream.h"

#include <utility>

#include <fmt/format.h>

namespace quillmarch {

namespace {

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

std::string status_text(std::uint16_t status) {
  return fmt::format("{} {}", status, sash::http::reason_phrase(status));
}

}  // namespace

std::string upstream_url(std::string_view base, std::string_view path, std::string_view query) {
  return query.empty() ? fmt::format("{}/{}", base, path)
                       : fmt::format("{}/{}?{}", base, path, query);
}

sash::Task<sash::Result<sash::Bytes>> download(sash::http::Client client, std::string url) {
  // Every awaited operation is a named local first (g++ 12, see runtime.h).
  auto request = client.get(url);
  auto response = co_await std::move(request);
  if (!response) {
    const auto& failure = response.error();
    if (failure.stage == sash::http::FailureStage::request) {
      co_return sash::fail(fmt::format("fetch {}: {}", url, failure.message));
    }
    // The status comes first: a failing body of a non-2xx answer is that
    // status's failure.
    if (!is_success(failure.status)) {
      co_return sash::fail(fmt::format("upstream {} for {}", status_text(failure.status), url));
    }
    co_return sash::fail(fmt::format("read body {}: {}", url, failure.message));
  }
  if (!is_success(response->status)) {
    co_return sash::fail(fmt::format("upstream {} for {}", status_text(response->status), url));
  }
  co_return std::move(response->body);
}

}  // namespace quillmarch
