#pragma once

// Test helpers: a loopback asset host whose answers can be held back, and an
// application on the in-process backend with a store under a directory of
// the test's own. Test code only.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sash/base/testing/wait.h"
#include "sash/testing/test_backend.h"
#include "shell/src/assets/asset_store.h"
#include "shell/src/assets/progress.h"
#include "shell/src/assets/testing/asset_scheme_fixture.h"
#include "shell/src/commands/dispatch.h"

namespace quillmarch::testing {

// An HTTP asset host on 127.0.0.1 and an ephemeral port. Paths it does not
// know answer 404. While held, every request waits inside the server until
// release(), so a test can see how many are in flight at once.
class TestUpstream {
 public:
  TestUpstream() {
    // One thread per kept-alive connection: more than the 24 downloads.
    m_server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    m_server.set_tcp_nodelay(true);  // no Nagle delay between head and body
    m_server.Get(".*",
                 [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    if (!sash::testing::wait_until([this] { return m_server.is_running(); })) {
      m_server.stop();
      m_thread.join();
      throw std::runtime_error("the test asset host did not start");
    }
  }
  ~TestUpstream() {
    release();
    m_server.stop();
    m_thread.join();
  }
  TestUpstream(const TestUpstream&) = delete;
  TestUpstream& operator=(const TestUpstream&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  // `path` without the leading '/'.
  void set(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(m_mutex);
    m_files["/" + path] = File{std::move(body), status};
  }

  void hold() {
    std::lock_guard lock(m_mutex);
    m_held = true;
  }
  void release() {
    std::lock_guard lock(m_mutex);
    m_held = false;
    m_cv.notify_all();
  }

  // Waits until `n` requests are in flight (held); false after 10 s.
  bool wait_in_flight(std::size_t n) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_in_flight == n; });
  }

  std::size_t in_flight() const {
    std::lock_guard lock(m_mutex);
    return m_in_flight;
  }
  std::size_t max_in_flight() const {
    std::lock_guard lock(m_mutex);
    return m_max_in_flight;
  }
  void reset_max_in_flight() {
    std::lock_guard lock(m_mutex);
    m_max_in_flight = 0;
  }
  // "path?query" of every request, in arrival order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  struct File {
    std::string body;
    int status = 200;
  };

  void serve(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(m_mutex);
    std::string query;
    for (const auto& [k, v] : req.params) {
      query.append(query.empty() ? "" : "&").append(k).append("=").append(v);
    }
    m_requests.push_back(req.path + "?" + query);
    ++m_in_flight;
    m_max_in_flight = std::max(m_max_in_flight, m_in_flight);
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return !m_held; });
    --m_in_flight;
    auto it = m_files.find(req.path);
    if (it == m_files.end()) {
      res.status = 404;
      return;
    }
    res.status = it->second.status;
    res.set_content(it->second.body, "application/octet-stream");
  }

  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::map<std::string, File> m_files;  // guarded by m_mutex
  bool m_held = false;                  // guarded by m_mutex
  std::size_t m_in_flight = 0;          // guarded by m_mutex
  std::size_t m_max_in_flight = 0;      // guarded by m_mutex
  std::vector<std::string> m_requests;  // guarded by m_mutex
};

// Starts an application whose command handler is dispatch_command; with
// `with_store`, its setup registers a store at `root` fetching from
// `upstream_base`.
inline std::unique_ptr<sash::testing::TestApp> start_store_app(std::filesystem::path root,
                                                               std::string upstream_base,
                                                               bool with_store = true) {
  auto builder = sash::Builder().command_handler(dispatch_command);
  if (with_store)
    builder = std::move(builder).setup(store_setup(std::move(root), std::move(upstream_base)));
  return sash::testing::TestApp::start(std::move(builder), one_window_test_context());
}

// The progress events emitted so far, parsed.
inline std::vector<ProgressSnapshot> progress_events(const sash::testing::TestBackend& backend) {
  std::vector<ProgressSnapshot> out;
  for (const auto& e : backend.events()) {
    if (e.event != "asset-download-progress") continue;
    auto j = nlohmann::json::parse(e.payload_json);
    ProgressSnapshot s;
    s.running = j.at("running").get<bool>();
    s.total = j.at("total").get<std::uint64_t>();
    s.done = j.at("done").get<std::uint64_t>();
    s.failed = j.at("failed").get<std::uint64_t>();
    s.bytes = j.at("bytes").get<std::uint64_t>();
    s.bytes_total = j.at("bytesTotal").get<std::uint64_t>();
    s.bytes_done = j.at("bytesDone").get<std::uint64_t>();
    s.head = j.at("head").get<std::uint64_t>();
    s.head_done = j.at("headDone").get<std::uint64_t>();
    out.push_back(s);
  }
  return out;
}

inline std::size_t final_events(const sash::testing::TestBackend& backend) {
  std::size_t n = 0;
  for (const auto& s : progress_events(backend)) n += s.running ? 0 : 1;
  return n;
}

// Waits until `n` final events (running false) have been emitted.
inline bool wait_final_events(const sash::testing::TestBackend& backend, std::size_t n) {
  return backend.wait_for_events([&](const std::vector<sash::testing::EmittedEvent>& events) {
    std::size_t finals = 0;
    for (const auto& e : events) {
      if (e.event == "asset-download-progress" && e.payload_json.starts_with("{\"running\":false"))
        ++finals;
    }
    return finals >= n;
  });
}

}  // namespace quillmarch::testing
