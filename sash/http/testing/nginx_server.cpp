#include "sash/http/testing/nginx_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "sash/base/testing/wait.h"

// Passed to posix_spawnp so nginx inherits the test process's environment.
extern char** environ;

namespace sash::http::testing {

namespace {

// Port 0 passed to bind lets the kernel choose an ephemeral port.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// True when a TCP connect succeeds, that is, something listens on the port. The socket is closed
// at once, so nginx sees a connection that sends nothing.
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto addr = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Binds port 0, reads the chosen port back with getsockname, then closes the socket so nginx can
// bind that port. Returns 0 on any failure, which start reports as an error.
std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  auto addr = loopback(0);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

Result<std::unique_ptr<NginxServer>> NginxServer::start(NginxOptions options) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Also creates work_dir itself; every nginx temporary path below points at this tmp directory.
  fs::create_directories(options.work_dir / "tmp", ec);
  if (ec) {
    return fail(Error::from_error_code(ec).with_context(
        fmt::format("cannot create {}", options.work_dir.string())));
  }
  const std::uint16_t port = free_loopback_port();
  if (port == 0) return fail("no free port on 127.0.0.1");
  // The same test is repeated in base_url, so both agree on http versus https.
  const bool tls = !options.cert_file.empty() && !options.key_file.empty();
  const std::string dir = options.work_dir.string();
  const std::string error_log = dir + "/error.log";
  {
    std::ofstream conf(options.work_dir / "nginx.conf");
    // As root nginx's workers would drop to "nobody"; stay the same user.
    if (::geteuid() == 0) conf << "user root;\n";
    // "daemon off" keeps the master as this process's direct child, so kill and waitpid on pid
    // reach it.
    conf << "worker_processes 2;\ndaemon off;\nmaster_process on;\n"
         << "pid " << dir << "/nginx.pid;\nerror_log " << error_log << " warn;\n"
         << "events { worker_connections 1024; }\nhttp {\n";
    // One line per request: protocol, nginx's connection serial number and the URI. Equal serials
    // show that a connection was reused.
    if (options.access_log) {
      conf << "  log_format protocol '$server_protocol $connection $request_uri';\n"
           << "  access_log " << dir << "/access.log protocol;\n";
    } else {
      conf << "  access_log off;\n";
    }
    // The very high keepalive_requests lets a client send all its requests over one connection.
    conf << "  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 60s;\n  keepalive_requests "
            "1000000;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf << "  " << t << "_temp_path " << dir << "/tmp;\n";
    }
    conf << "  types { application/octet-stream bin; }\n  server {\n";
    if (tls) {
      conf << "    listen 127.0.0.1:" << port << " ssl http2;\n"
           << "    ssl_certificate " << options.cert_file << ";\n"
           << "    ssl_certificate_key " << options.key_file << ";\n";
    } else {
      conf << "    listen 127.0.0.1:" << port << ";\n";
    }
    conf << "    root " << options.root.string() << ";\n  }\n}\n";
    // The stream state is checked once, after every write, so a failure at any write is reported
    // here.
    if (!conf) return fail(fmt::format("cannot write {}/nginx.conf", dir));
  }

  // -p sets the prefix and -e the error log, so even early startup errors land in error.log inside
  // work_dir.
  const std::vector<std::string> args = {"nginx", "-p",     dir, "-c", dir + "/nginx.conf",
                                         "-e",    error_log};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers stay valid because `args` outlives the spawn call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string out = dir + "/stdout.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // fd 2 becomes a copy of fd 1, so both streams go to stdout.log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  // posix_spawnp searches PATH for nginx and returns an error number instead of setting errno.
  int rc = posix_spawnp(&pid, "nginx", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(Error::from_errno(rc).with_context("cannot start nginx"));

  // The object exists before the wait, so a start that times out still kills and reaps nginx
  // through the destructor.
  std::unique_ptr<NginxServer> server(new NginxServer(std::move(options), port, pid));
  bool ended = false;
  const bool settled = sash::testing::wait_until(
      [&] {
        if (accepts(port)) return true;
        int status = 0;
        // WNOHANG returns pid only once the child has exited; that call also reaps it.
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        return ended;
      },
      std::chrono::seconds(10));
  // This is checked before `settled`, because wait_until also reports success when the lambda
  // returned true for an exited child.
  if (ended) {
    // The child is already reaped, so the destructor must not signal or wait for this pid.
    server->m_pid = -1;
    return fail(fmt::format("nginx ended at start; see {} and {}", error_log, out));
  }
  if (settled) return server;
  return fail(fmt::format("nginx did not accept connections in 10 s; see {}", error_log));
}

NginxServer::~NginxServer() {
  // A value of -1 means the child was reaped during start.
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGQUIT);  // graceful: the master waits for its workers
  int status = 0;
  ::waitpid(m_pid, &status, 0);
}

std::string NginxServer::base_url() const {
  const bool tls = !m_options.cert_file.empty() && !m_options.key_file.empty();
  return fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", m_port);
}

}  // namespace sash::http::testing
