// shell_embed_tool CLIENT_DIR OUT_DIR: generates the embedded client table.

#include <cstdio>
#include <string>
#include <thread>

#include "shell/tools/embed_gen.h"

int main(int argc, char** argv) {
  // Exits with 2 on a wrong argument count and with 1 when building or writing fails, so the build
  // can tell a usage error from a failed run.
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CLIENT_DIR OUT_DIR\n", argv[0]);
    return 2;
  }
  // The build runs other jobs beside this one: four threads at most.
  unsigned threads = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  auto table = quillmarch::embed::build_embedded_table(argv[1], threads);
  if (!table) {
    std::fprintf(stderr, "shell_embed_tool: error: %s\n", table.error().message().c_str());
    return 1;
  }
  // Nothing is written until the whole table has been built, so a failure in listing, reading or
  // compressing leaves OUT_DIR untouched.
  if (auto written = quillmarch::embed::write_generated_sources(*table, argv[2]); !written) {
    std::fprintf(stderr, "shell_embed_tool: error: %s\n", written.error().message().c_str());
    return 1;
  }
  // Sums the decoded lengths of all slots: files of 100 and 50 bytes report 150.
  std::size_t original = 0;
  for (const auto& s : table->slots) original += s.size;
  std::printf(
      "embedded %zu client files: %zu bytes in %zu bytes of brotli streams, %zu script hashes\n",
      table->slots.size(), original, table->blob.size(), table->script_hashes.size());
  return 0;
}
