// Feeds arbitrary payloads to the argument reading of the store's commands:
// every payload must be answered (a value or an error text), never a crash,
// an exception or a hang.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sash/core/args.h"
#include "shell/src/commands/command_args.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void check_answer(const sash::Result<T>& r) {
  if (!r) check(r.error().message().starts_with("invalid args `"));
}

sash::Result<std::size_t> read_keep(const sash::Payload& payload) {
  return quillmarch::read_keep(
      payload, [](std::string&&) {}, [] {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks raw bytes or JSON, as a page may send either.
  if (size == 0) return 0;
  if (data[0] == 0xff) {
    const sash::Payload bytes(sash::Bytes(data + 1, data + size));
    check_answer(read_keep(bytes));
    check_answer(quillmarch::read_prefetch_args(bytes));
    return 0;
  }
  // The prefetch arguments are read from the text itself, parsable or not.
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto call = sash::Payload::from_json_text(text);
  auto args = quillmarch::read_prefetch_args(call);
  check_answer(args);
  auto keep = read_keep(call);
  check_answer(keep);
  auto payload = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  check(!args || !payload.is_discarded());
  check(!keep || !payload.is_discarded());
  if (payload.is_discarded()) return 0;
  // The streaming read answers as the argument reader does on the tree.
  auto tree = sash::Args(call, quillmarch::k_asset_gc).strings("keep");
  check(bool(keep) == bool(tree));
  check(keep ? *keep == tree->size() : keep.error().message() == tree.error().message());
  if (args) {
    // What was accepted is exactly what the payload held.
    const auto& entries = payload.at("entries");
    check(entries.size() == args->entries.size());
  }
  return 0;
}
