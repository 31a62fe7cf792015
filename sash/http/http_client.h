#pragma once

// The HTTP client: one shared libcurl multi handle per client, so every
// caller reuses the same pooled connections; transfers are driven without
// blocking any runtime thread. Copies of a Client share one pool.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sash/base/result.h"
#include "sash/core/http_types.h"
#include "sash/core/runtime.h"

namespace sash::http {

struct ClientOptions {
  std::string user_agent;
  // Extra trust anchor (PEM file) added to the system store. For tests only:
  // the program never sets it.
  std::string extra_ca_file;
};

// The outcome of a GET whose response head arrived.
struct Response {
  std::uint16_t status = 0;  // the final status, after redirects
  std::string effective_url;
  Bytes body;
};

// Where a GET failed.
enum class FailureStage {
  request,  // URL rejected, connection or sending failed, no response head
  body,     // the head arrived but the body transfer failed
};

struct Failure {
  FailureStage stage = FailureStage::request;
  std::string message;  // the client's description of the error
  // Stage body: the final status whose body failed (so a caller can judge
  // the status first); 0 otherwise.
  std::uint16_t status = 0;
};

class Client {
 public:
  // Builds a client. Fails with the client's error text.
  static Result<Client> build(ClientOptions options);

  // GET of `url` (read by the WHATWG URL rules: see normalize_url). Follows
  // up to 20 redirects (301, 302, 303, 307, 308 with a non-empty Location,
  // to http or https only) without reading their bodies; more fail at the
  // request stage. Verifies TLS against the system's trust store, offers
  // HTTP/2, sets no time-out. The whole body of a 2xx answer is kept in
  // memory; a Content-Length that is not one decimal number (or gives
  // different numbers), or that the body does not match, fails at the body
  // stage. A final status outside 200..299, a 3xx not followed among them,
  // is a Response, not a Failure: it completes as soon as its head has
  // arrived, with an empty body, and the body is never read. Completes on
  // the awaiting task's executor.
  Task<sash::expected<Response, Failure>> get(std::string url) const;

  const ClientOptions& options() const;

  struct Shared;  // internal

 private:
  std::shared_ptr<Shared> m_shared;
};

// Brings a URL text into the form libcurl sends, by the WHATWG URL Standard:
// leading and trailing C0 controls and spaces removed, tabs and newlines
// removed, the fragment dropped, and in the path and query what the standard
// percent-encodes (controls, space, '"', '<', '>', non-ASCII as UTF-8; in
// the path also '`', '{', '}', '#'-free; in the query '\'' for special
// schemes) encoded. Backslashes in special-scheme paths become '/'.
Result<std::string> normalize_url(std::string_view url);

// The standard (IANA-registered) reason phrase of an HTTP status, or
// "<unknown status code>" for a number that has none.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace sash::http
