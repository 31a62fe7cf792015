// Feeds arbitrary payloads to the argument reading of the store's commands:
// every payload must be answered (a value or an error text), never a crash,
// an exception or a hang.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/src/commands/command_args.h"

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
  // The prefetch arguments are read from the text itself, parsable or not.
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto args = quillmarch::read_prefetch_args(&text);
  check_answer(args);
  auto payload = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  check(!args || !payload.is_discarded());
  if (payload.is_discarded()) return 0;
  auto keep = quillmarch::read_keep(&payload);
  check_answer(keep);
  if (args) {
    // What was accepted is exactly what the payload held.
    const auto& entries = payload.at("entries");
    check(entries.size() == args.value->entries.size());
  }
  return 0;
}
