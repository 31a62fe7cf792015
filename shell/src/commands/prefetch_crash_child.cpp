// Test program for the crash-safety test: runs one prefetch with the store
// code of the shell, and is killed by its parent at a random moment.
// Usage: prefetch_crash_child STORE_ROOT UPSTREAM_BASE ENTRIES_JSON_FILE

#include <cstdio>
#include <fstream>
#include <sstream>

#include "shell/src/commands/testing/test_upstream.h"

// NOLINTNEXTLINE(bugprone-exception-escape): a throw ends the child with its text, as it should
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s STORE_ROOT UPSTREAM_BASE ENTRIES_JSON_FILE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[3]);
  std::stringstream text;
  text << in.rdbuf();
  auto entries = nlohmann::json::parse(text.str(), nullptr, false);
  if (entries.is_discarded()) {
    std::fprintf(stderr, "entries file is not JSON\n");
    return 2;
  }
  auto app = quillmarch::testing::start_store_app(argv[1], argv[2]);
  if (app->startup_error()) {
    std::fprintf(stderr, "start-up failed: %s\n", app->startup_error()->c_str());
    return 1;
  }
  auto answer =
      app->invoke("asset_prefetch_start", nlohmann::json{{"entries", entries}, {"lanes", 24}});
  if (!answer.ok) {
    std::fprintf(stderr, "start failed: %s\n", answer.text.c_str());
    return 1;
  }
  bool ended = quillmarch::testing::wait_final_events(app->backend(), 1);
  app->stop();
  return ended ? 0 : 1;
}
