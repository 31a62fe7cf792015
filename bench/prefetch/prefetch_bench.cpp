// A full install of a few thousand assets from a local nginx with 24 lanes,
// beside `curl --parallel --parallel-max 24` and `aria2c -j 24` fetching the
// same list into the same layout in the same run. Prints wall and CPU times
// and their ratios (ours / reference; below 1 is better), then the cost per
// entry of a run over the fully stored list. Usage: bench_prefetch [assets]

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "shell/src/assets/blob_store.h"
#include "shell/src/assets/test_upstream.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Cost {
  double wall = 0;
  double cpu = 0;
};

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Cost run_tool(const std::string& cmd) {
  double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
  return {std::chrono::duration<double>(Clock::now() - t).count(), cpu_seconds(RUSAGE_CHILDREN) - cpu0};
}

std::string key_of(unsigned i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%010x", 0x20000000u + i * 40503u);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned count = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 3000;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string tmpl = (fs::temp_directory_path() / "bench_prefetch_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  // nginx's workers run as another user: they must be able to read the files.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);

  // A realistic mix: mostly small sprites and data, some textures and sounds,
  // a few large bundles.
  std::mt19937 rng(7);
  json entries = json::array();
  std::uint64_t total = 0;
  std::string block(8 << 20, '\0');
  for (auto& c : block) c = static_cast<char>(rng());
  fs::create_directories(dir / "www" / "a");
  for (unsigned i = 0; i < count; ++i) {
    unsigned r = rng() % 100;
    std::size_t size = r < 70 ? 1024 + rng() % (48 * 1024)
                     : r < 97 ? 100 * 1024 + rng() % (300 * 1024)
                              : 1024 * 1024 + rng() % (3 * 1024 * 1024);
    auto path = "a/" + std::to_string(i) + ".bin";
    std::ofstream(dir / "www" / path, std::ios::binary).write(block.data() + (i % 1024), static_cast<std::streamsize>(size));
    entries.push_back({path, key_of(i), size});
    total += size;
  }
  std::printf("%u assets, %.1f MB\n", count, total / 1e6);

  const int port = free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::ofstream(dir / "nginx.conf")
      << "daemon off; worker_processes 2; pid " << (dir / "nginx.pid").string() << ";\n"
      << "error_log " << (dir / "nginx.err").string() << ";\n"
      << "events { worker_connections 1024; }\n"
      << "http { access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;\n"
      << "  client_body_temp_path " << dir.string() << "/t1; proxy_temp_path " << dir.string() << "/t2;\n"
      << "  fastcgi_temp_path " << dir.string() << "/t3; uwsgi_temp_path " << dir.string() << "/t4;\n"
      << "  scgi_temp_path " << dir.string() << "/t5;\n"
      << "  server { listen 127.0.0.1:" << port << "; root " << (dir / "www").string() << "; } }\n";
  pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execlp("nginx", "nginx", "-c", (dir / "nginx.conf").c_str(), "-p", dir.c_str(), nullptr);
    ::_exit(127);
  }
  ::usleep(300000);

  // Reference tools: the same URLs (with the ?v= query) into blobs/xx/key.
  {
    std::ofstream curl_cfg(dir / "curl.cfg");
    std::ofstream aria_in(dir / "aria.txt");
    for (const auto& e : entries) {
      std::string key = e[1];
      std::string url = base + "/" + e[0].get<std::string>() + "?v=" + key;
      curl_cfg << "url = \"" << url << "\"\noutput = \"" << (dir / "curl" / "blobs" / key.substr(0, 2) / key).string()
               << "\"\n";
      aria_in << url << "\n  dir=" << (dir / "aria" / "blobs" / key.substr(0, 2)).string() << "\n  out=" << key << "\n";
    }
  }
  Cost curl = run_tool("curl -s --parallel --parallel-max 24 --create-dirs -K " + (dir / "curl.cfg").string());
  Cost aria = run_tool("aria2c -q -j 24 --max-connection-per-server=1 --file-allocation=none "
                       "--allow-overwrite=true --auto-file-renaming=false -i " + (dir / "aria.txt").string());

  // Ours: the real command path on the in-process backend.
  auto app = quillmarch::testing::start_store_app(dir / "ours", base);
  if (app->startup_error()) return 1;
  auto install = [&]() {
    auto finals = quillmarch::testing::final_events(app->backend());
    double cpu0 = cpu_seconds(RUSAGE_SELF);
    auto t = Clock::now();
    app->invoke("asset_prefetch_start", json{{"entries", entries}, {"lanes", 24}});
    quillmarch::testing::wait_final_events(app->backend(), finals + 1);
    return Cost{std::chrono::duration<double>(Clock::now() - t).count(), cpu_seconds(RUSAGE_SELF) - cpu0};
  };
  Cost ours = install();
  auto done = json::parse(app->invoke("asset_prefetch_progress").text);
  std::printf("ours:  wall %.2f s  cpu %.2f s  (done %llu, failed %llu, bytes %llu)\n", ours.wall, ours.cpu,
              done["done"].get<unsigned long long>(), done["failed"].get<unsigned long long>(),
              done["bytes"].get<unsigned long long>());
  std::printf("curl:  wall %.2f s  cpu %.2f s\n", curl.wall, curl.cpu);
  std::printf("aria2: wall %.2f s  cpu %.2f s\n", aria.wall, aria.cpu);
  std::printf("ratio wall ours/curl %.2f  ours/aria2 %.2f\n", ours.wall / curl.wall, ours.wall / aria.wall);
  std::printf("ratio cpu  ours/curl %.2f  ours/aria2 %.2f\n", ours.cpu / curl.cpu, ours.cpu / aria.cpu);

  // Everything stored: the run only checks each entry inline.
  Cost stored = install();
  std::printf("stored run: wall %.1f ms for %u entries, %.2f us per entry (cpu %.2f us per entry)\n",
              stored.wall * 1e3, count, stored.wall * 1e6 / count, stored.cpu * 1e6 / count);
  app->stop();

  ::kill(nginx, SIGQUIT);
  ::waitpid(nginx, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
