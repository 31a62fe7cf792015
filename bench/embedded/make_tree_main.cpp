// bench_make_client_tree DIR: writes the realistic synthetic client tree.

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "shell/tools/client_tree.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::error_code ec;
  std::filesystem::remove_all(argv[1], ec);  // a fresh tree: no stale files from older layouts
  auto written =
      quillmarch::embed::write_client_tree(argv[1], quillmarch::embed::ContentProfile::realistic);
  if (!written) {
    std::fprintf(stderr, "bench_make_client_tree: error: %s\n", written.error().message().c_str());
    return 1;
  }
  return 0;
}
