#pragma once

// A real nginx on 127.0.0.1 for benchmarks and for tests that need what the
// loopback server does not speak (HTTP/2). Serves the files of one
// directory; optionally over TLS with HTTP/2, and with an access log of
// "$server_protocol $connection $request_uri" lines.
//
//   auto nginx = NginxServer::start({.work_dir = dir / "nginx", .root = dir / "www"});
//   ... GET nginx->base_url() + "/a.bin" ...
//
// Destruction stops nginx and waits for it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "sash/base/result.h"

namespace sash::http::testing {

struct NginxOptions {
  std::filesystem::path work_dir;  // configuration, logs and temporary files
  std::filesystem::path root;      // the files served; nginx's workers must be able to read them
  // TLS with HTTP/2 when both are set (PEM files).
  std::string cert_file{};
  std::string key_file{};
  bool access_log = false;  // written to work_dir/"access.log"
};

class NginxServer {
 public:
  // Starts nginx and waits until it accepts connections. Fails with a reason
  // (nginx missing, did not start in time) naming its error log.
  static Result<std::unique_ptr<NginxServer>> start(NginxOptions options);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const { return m_port; }
  // "http://127.0.0.1:{port}", or https with TLS.
  std::string base_url() const;
  std::filesystem::path access_log() const { return m_options.work_dir / "access.log"; }

 private:
  NginxServer(NginxOptions options, std::uint16_t port, pid_t pid)
      : m_options(std::move(options)), m_port(port), m_pid(pid) {}
  NginxOptions m_options;
  std::uint16_t m_port;
  pid_t m_pid;
};

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

}  // namespace sash::http::testing
