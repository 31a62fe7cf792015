// A prefetch killed at any moment leaves only whole blobs behind, and the
// next collection sweeps its temporary files.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "sash/testing/files.h"
#include "shell/src/assets/blob_store.h"
#include "shell/src/commands/testing/test_upstream.h"

namespace quillmarch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using sash::testing::read_file;

// Forks and runs args[0] with `args` as its argv; a child whose execv fails exits with 127.
// Returns the child's pid, or the negative value of a failed fork, which the caller asserts
// against.
pid_t spawn_child(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // execv takes non-const pointers; the strings in `args` outlive the call, since the child
    // either replaces its image or exits.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

TEST(PrefetchCrash, KilledRunsLeaveOnlyWholeBlobsAndGcSweepsTheRest) {
  const fs::path dir = fs::temp_directory_path() / ("prefetch_crash_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  testing::TestUpstream upstream;

  // 240 assets from 1 KiB to 384 KiB, each body distinct.
  std::mt19937 rng(20261216);
  std::map<std::string, std::string> sources;
  json entries = json::array();
  // Key i is 0x100000 + i * 7919 printed as ten hex digits: i = 0 gives "0000100000". The keys
  // grow with i, so all 240 are distinct.
  for (unsigned i = 0; i < 240; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "%010x", 0x100000 + i * 7919);
    // Sizes run from 1024 to 1024 + 393215 bytes, the modulus being 384 * 1024.
    std::string body(1024 + rng() % (std::size_t{384} * 1024), '\0');
    for (std::size_t j = 0; j < body.size(); ++j)
      body[j] = static_cast<char>((std::size_t{i} * 131 + j * 7) & 0xff);
    const std::string path = "c/" + std::to_string(i) + ".bin";
    upstream.set(path, body);
    entries.push_back({path, key, body.size()});
    sources[key] = std::move(body);
  }
  const auto entries_file = dir / "entries.json";
  std::ofstream(entries_file) << entries.dump();
  const fs::path root = dir / "store";
  // A kill may come before the child has opened its store.
  fs::create_directories(root / "blobs");

  std::size_t killed_mid_write = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Drop a random half of what is stored, so every round has work to interrupt.
    for (const auto& e : fs::recursive_directory_iterator(root / "blobs")) {
      // The removal covers .part files as well as blobs.
      if (e.is_regular_file() && rng() % 2) fs::remove(e.path());
    }
    // The child gets the store root, the upstream base and the entries file, matching the child's
    // three-argument usage.
    pid_t child = spawn_child(
        {QUILLMARCH_CRASH_CHILD, root.string(), upstream.base(), entries_file.string()});
    ASSERT_GT(child, 0);
    ::usleep(20000 + rng() % 400000);
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaping the child before scanning makes sure it has stopped writing.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    // A .part file is only counted; every other file must be a known key, stored at that key's
    // blob_path, with the full source body.
    std::size_t parts = 0;
    for (const auto& e : fs::recursive_directory_iterator(root / "blobs")) {
      if (!e.is_regular_file()) continue;
      const auto name = e.path().filename().string();
      if (name.find(".part") != std::string::npos) {
        ++parts;
        continue;
      }
      ASSERT_TRUE(is_blob_key(name)) << e.path();
      ASSERT_TRUE(sources.count(name)) << e.path();
      ASSERT_EQ(e.path(), blob_path(root, name));
      EXPECT_TRUE(read_file(e.path()) == sources[name]) << "torn blob " << e.path();
    }
    killed_mid_write += parts > 0 ? 1 : 0;

    auto app = testing::start_store_app(root, upstream.base());
    ASSERT_FALSE(app->startup_error());
    json keep = json::array();
    for (const auto& [k, _] : sources) keep.push_back(k);
    // Keeping every source key means no blob may be removed, so the answer is [0,0], yet the
    // following scan requires every .part file to be gone.
    auto gc = app->invoke("asset_gc", json{{"keep", keep}});
    EXPECT_EQ(gc.text, "[0,0]");
    app->stop();
    for (const auto& e : fs::recursive_directory_iterator(root / "blobs")) {
      EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    }
  }
  // Not asserted (the moments are random), but worth seeing when it never happens.
  std::printf("rounds killed with a write in progress: %zu of 6\n", killed_mid_write);
  // On failure the directory stays for inspection.
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace quillmarch
