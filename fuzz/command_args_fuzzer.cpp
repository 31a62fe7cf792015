// Feeds arbitrary payloads to the argument reading of the store's commands:
// every payload must be answered (a value or an error text), never a crash,
// an exception or a hang.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/src/assets/command_args.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void check_answer(const quillmarch::ArgRead<T>& r) {
  check(r.value.has_value() == r.error.empty());
  if (!r.value) check(std::string_view(r.error).starts_with("invalid args `"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks raw bytes or JSON, as a page may send either.
  if (size == 0) return 0;
  if (data[0] == 0xff) {
    check_answer(quillmarch::read_keep(nullptr));
    check_answer(quillmarch::read_prefetch_args(nullptr));
    return 0;
  }
  auto payload = nlohmann::json::parse(data + 1, data + size, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) return 0;
  auto keep = quillmarch::read_keep(&payload);
  check_answer(keep);
  auto args = quillmarch::read_prefetch_args(&payload);
  check_answer(args);
  if (args) {
    // What was accepted is exactly what the payload held.
    const auto& entries = payload.at("entries");
    check(entries.size() == args.value->entries.size());
  }
  return 0;
}
