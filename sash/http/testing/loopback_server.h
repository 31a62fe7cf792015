#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests, on an ephemeral port, with
// the faults tests need: fixed bodies by path, redirects, held or delayed
// replies, bodies cut short, raw byte replies, and counts of connections
// and requests. One thread per connection; keep-alive is honoured, so
// connection reuse by a client shows in connections().
//
// Usage:
//   auto server = LoopbackServer::start();            // or start({cert, key}) for TLS
//   server->serve("/a.png", {.body = "png bytes"});
//   server->serve("/slow", {.body = "x", .hold = true});
//   ... client GET server->url("/a.png") ...
//   server->wait_for_held(1); server->release();
//
// Starting a server ignores SIGPIPE in the process. All member functions
// are thread-safe. Destruction closes every connection,
// releases held replies and joins the threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sash/base/result.h"
#include "sash/core/http_types.h"

namespace sash::http::testing {

// What the server answers for one path.
struct Reply {
  std::uint16_t status = 200;
  std::string reason{};           // empty: the standard phrase of `status`
  std::vector<Header> headers{};  // sent after Content-Length (and before the body)
  std::string body{};             // Content-Length is its size (not sent for 1xx, 204, 304)
  // Announce body.size() but send only this many bytes, then close.
  std::optional<std::size_t> cut_after{};
  // When non-empty, these bytes are sent instead of a formed response and the
  // connection is closed (for heads no server library would send).
  std::string raw{};
  bool hold = false;  // wait for release() before answering
  // Send the head at once and wait for release() before the body; counted
  // in held() while it waits.
  bool hold_body = false;
  std::chrono::milliseconds delay{0};  // wait this long before answering
};

// One request as received.
struct ReceivedRequest {
  std::string method;
  std::string target;  // the request target as sent, e.g. "/a%20b?x=1"
  std::vector<Header> headers;
};

class LoopbackServer {
 public:
  struct Options {
    // PEM files; both set: the server speaks TLS (https) on its port.
    std::string tls_cert_file;
    std::string tls_key_file;
  };

  // Listens on 127.0.0.1 with an ephemeral port. Fails with the system's text.
  static Result<std::unique_ptr<LoopbackServer>> start(const Options& options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return m_port; }
  // "http://127.0.0.1:PORT" (or https), no trailing slash.
  std::string base_url() const;
  // base_url() followed by `target` (which starts with '/').
  std::string url(std::string_view target) const { return base_url() + std::string(target); }

  // Answers requests whose path (the target without its query) is `path`.
  void serve(std::string path, Reply reply);
  // Answers `path` with `status` and a Location header of `location`.
  void redirect(std::string path, std::string location, std::uint16_t status = 302);
  // The answer for paths without a route; by default 404 with body "not found".
  void set_fallback(Reply reply);

  std::size_t connections() const;  // TCP connections accepted so far
  std::size_t requests() const;     // requests read so far
  std::vector<ReceivedRequest> received() const;

  // Replies waiting for release() right now.
  std::size_t held() const;
  // Blocks until at least `count` replies are held; false if `limit` passes
  // first (a guard against a hung test, not a timing assertion).
  bool wait_for_held(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20));
  // Lets `count` held replies go out; credit left over lets replies that are
  // held later go at once. The default opens the gate for good.
  void release(std::size_t count = std::numeric_limits<std::size_t>::max());

  struct Impl;  // internal

 private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl, std::uint16_t port, bool tls);
  std::unique_ptr<Impl> m_impl;
  std::uint16_t m_port;
  bool m_tls;
};

// Writes a self-signed certificate for `host` (an IP address or a DNS name)
// and its key as PEM files into `dir` ("cert.pem", "key.pem"), using the
// openssl command. Fails with a short text.
Result<std::pair<std::string, std::string>> make_self_signed_certificate(const std::string& dir,
                                                                         const std::string& host);

}  // namespace sash::http::testing
