#include "sash/http/testing/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include "sash/http/http_client.h"

namespace sash::http::testing {

namespace {

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

bool path_matches(const std::string& target, const std::string& path) {
  auto q = target.find('?');
  return target.compare(0, q, path) == 0 &&
         (q == std::string::npos ? target.size() : q) == path.size();
}

}  // namespace

struct LoopbackServer::Impl {
  int listen_fd = -1;
  int wake_pipe[2] = {-1, -1};
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ssl_ctx;

  mutable std::mutex mutex;
  std::condition_variable changed;
  // Shared, not copied per request: a test may serve a body of hundreds of
  // MiB under an address-space limit.
  std::map<std::string, std::shared_ptr<const Reply>> routes;  // guarded by mutex
  std::shared_ptr<const Reply> fallback =
      std::make_shared<const Reply>(Reply{.status = 404, .body = "not found"});  // guarded by mutex
  std::vector<ReceivedRequest> received;                                         // guarded by mutex
  std::size_t connections = 0;                                                   // guarded by mutex
  std::size_t held = 0;                                                          // guarded by mutex
  std::size_t credit = 0;                                                        // guarded by mutex
  bool stopping = false;                                                         // guarded by mutex
  std::set<int> open_fds;                                                        // guarded by mutex
  std::vector<std::thread> threads;                                              // guarded by mutex

  std::thread acceptor;

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    changed.notify_all();
    if (wake_pipe[1] >= 0) {
      char c = 0;
      [[maybe_unused]] auto n = ::write(wake_pipe[1], &c, 1);
    }
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> rest;
    {
      std::lock_guard lock(mutex);
      rest.swap(threads);
    }
    for (auto& t : rest) t.join();
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : wake_pipe) {
      if (fd >= 0) ::close(fd);
    }
  }

  void accept_loop() {
    while (true) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(fd);
        return;
      }
      ++connections;
      open_fds.insert(fd);
      threads.emplace_back([this, fd] { serve_connection(fd); });
    }
  }

  // One connection: plain or TLS reads and writes.
  struct Conn {
    int fd;
    SSL* ssl;
    ssize_t read(char* buf, size_t n) {
      if (ssl) {
        int r = SSL_read(ssl, buf, static_cast<int>(n));
        return r > 0 ? r : -1;
      }
      while (true) {
        ssize_t r = ::recv(fd, buf, n, 0);
        if (r < 0 && errno == EINTR) continue;
        return r;
      }
    }
    bool write_all(std::string_view data) {
      while (!data.empty()) {
        ssize_t w;
        if (ssl) {
          int r = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
          w = r > 0 ? r : -1;
        } else {
          w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
          if (w < 0 && errno == EINTR) continue;
        }
        if (w <= 0) return false;
        data.remove_prefix(static_cast<size_t>(w));
      }
      return true;
    }
  };

  void serve_connection(int fd) {
    std::unique_ptr<SSL, SslDeleter> ssl;
    if (ssl_ctx) {
      ssl.reset(SSL_new(ssl_ctx.get()));
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) <= 0) ssl.reset();  // the client refused us: done
    }
    if (!ssl_ctx || ssl) {
      Conn conn{fd, ssl.get()};
      std::string buffer;
      while (serve_one(conn, buffer)) {
      }
    }
    if (ssl) SSL_shutdown(ssl.get());
    std::lock_guard lock(mutex);
    open_fds.erase(fd);
    ::close(fd);
  }

  // Counts one held reply until release() lets it go; false when the
  // server stops first.
  bool wait_for_release(std::unique_lock<std::mutex>& lock) {
    ++held;
    changed.notify_all();
    changed.wait(lock, [&] { return stopping || credit > 0; });
    --held;
    if (stopping) return false;
    if (credit != std::numeric_limits<std::size_t>::max()) --credit;
    return true;
  }

  // Reads one request and answers it; false when the connection is done.
  bool serve_one(Conn& conn, std::string& buffer) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      char chunk[4096];
      ssize_t n = conn.read(chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);

    ReceivedRequest req;
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    bool close_after = request_line.substr(sp2 + 1) == "HTTP/1.0";
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers.push_back({line.substr(0, colon), value});
        if (strcasecmp(line.substr(0, colon).c_str(), "connection") == 0 &&
            strcasecmp(value.c_str(), "close") == 0) {
          close_after = true;
        }
      }
      pos = e + 2;
    }

    std::shared_ptr<const Reply> shared_reply;
    {
      std::unique_lock lock(mutex);
      shared_reply = fallback;
      for (const auto& [path, r] : routes) {
        if (path_matches(req.target, path)) {
          shared_reply = r;
          break;
        }
      }
      received.push_back(std::move(req));
      changed.notify_all();
      if (shared_reply->hold && !wait_for_release(lock)) return false;
    }
    const Reply& reply = *shared_reply;
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex);
      if (changed.wait_for(lock, reply.delay, [&] { return stopping; })) return false;
    }

    if (!reply.raw.empty()) {
      conn.write_all(reply.raw);
      return false;
    }
    std::string reason =
        reply.reason.empty() ? std::string(reason_phrase(reply.status)) : reply.reason;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason);
    bool bodiless =
        (reply.status >= 100 && reply.status < 200) || reply.status == 204 || reply.status == 304;
    if (!bodiless) out += fmt::format("Content-Length: {}\r\n", reply.body.size());
    if (close_after || reply.cut_after) out += "Connection: close\r\n";
    for (const auto& h : reply.headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
    out += "\r\n";
    if (reply.hold_body) {
      if (!conn.write_all(out)) return false;
      out.clear();
      std::unique_lock lock(mutex);
      if (!wait_for_release(lock)) return false;
    }
    if (!bodiless) {
      out += reply.cut_after ? reply.body.substr(0, *reply.cut_after) : reply.body;
    }
    if (!conn.write_all(out)) return false;
    return !close_after && !reply.cut_after;
  }
};

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(const Options& options) {
  // TLS writes to a peer that hung up would raise SIGPIPE; a test process
  // wants the error instead.
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  bool tls = !options.tls_cert_file.empty() && !options.tls_key_file.empty();
  if (tls) {
    impl->ssl_ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!impl->ssl_ctx ||
        SSL_CTX_use_certificate_chain_file(impl->ssl_ctx.get(), options.tls_cert_file.c_str()) !=
            1 ||
        SSL_CTX_use_PrivateKey_file(impl->ssl_ctx.get(), options.tls_key_file.c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      return fail("cannot load the TLS certificate or key");
    }
  }
  if (::pipe2(impl->wake_pipe, O_CLOEXEC) != 0) return fail_errno(errno);
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return fail_errno(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listen_fd, 512) != 0) {
    return fail_errno(errno);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail_errno(errno);
  }
  std::uint16_t port = ntohs(addr.sin_port);
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl), port, tls));
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl, std::uint16_t port, bool tls)
    : m_impl(std::move(impl)), m_port(port), m_tls(tls) {}

LoopbackServer::~LoopbackServer() = default;

std::string LoopbackServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", m_tls ? "https" : "http", m_port);
}

void LoopbackServer::serve(std::string path, Reply reply) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->routes[std::move(path)] = std::make_shared<const Reply>(std::move(reply));
}

void LoopbackServer::redirect(std::string path, std::string location, std::uint16_t status) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Location", std::move(location)});
  serve(std::move(path), std::move(r));
}

void LoopbackServer::set_fallback(Reply reply) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->fallback = std::make_shared<const Reply>(std::move(reply));
}

std::size_t LoopbackServer::connections() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->connections;
}

std::size_t LoopbackServer::requests() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->received.size();
}

std::vector<ReceivedRequest> LoopbackServer::received() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->received;
}

std::size_t LoopbackServer::held() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->held;
}

bool LoopbackServer::wait_for_held(std::size_t count, std::chrono::seconds limit) {
  std::unique_lock lock(m_impl->mutex);
  return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->held >= count; });
}

void LoopbackServer::release(std::size_t count) {
  {
    std::lock_guard lock(m_impl->mutex);
    auto& credit = m_impl->credit;
    credit = (count > std::numeric_limits<std::size_t>::max() - credit)
                 ? std::numeric_limits<std::size_t>::max()
                 : credit + count;
  }
  m_impl->changed.notify_all();
}

Result<std::pair<std::string, std::string>> make_self_signed_certificate(const std::string& dir,
                                                                         const std::string& host) {
  std::string cert = dir + "/cert.pem";
  std::string key = dir + "/key.pem";
  bool is_ip = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
  std::string command = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN={} -addext subjectAltName={}:{} -keyout '{}' -out '{}' >/dev/null 2>&1",
      host, is_ip ? "IP" : "DNS", host, key, cert);
  if (std::system(command.c_str()) != 0) return fail("openssl could not make a certificate");
  return std::pair{cert, key};
}

}  // namespace sash::http::testing
