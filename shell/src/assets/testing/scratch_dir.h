#pragma once

// A scratch directory for tests and benchmarks; apart from the scheme
// fixture so that window tests, which have no in-process backend, can use it.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace quillmarch::testing {

// A fresh directory below the system's temporary directory. Removed on
// destruction unless keep() was called.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view tag) {
    static std::atomic<int> counter{0};
    m_path = std::filesystem::temp_directory_path() /
             fmt::format("{}-{}-{}", tag, ::getpid(), counter.fetch_add(1));
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
  }
  ~ScratchDir() {
    std::error_code ec;
    if (m_keep)
      std::fprintf(stderr, "kept test directory %s\n", m_path.c_str());
    else
      std::filesystem::remove_all(m_path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  void keep() { m_keep = true; }

 private:
  std::filesystem::path m_path;
  bool m_keep = false;
};

}  // namespace quillmarch::testing
