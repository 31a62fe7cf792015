#include "shell/src/commands/dispatch.h"

#include <optional>
#include <string_view>
#include <variant>

#include "shell/src/assets/asset_store.h"
#include "shell/src/assets/progress.h"
#include "shell/src/assets/store_walk.h"
#include "shell/src/commands/command_args.h"

namespace quillmarch {

namespace {

enum class Command { gc, store_stats, prefetch_stop, prefetch_start, prefetch_progress };

struct NamedCommand {
  std::string_view name;
  Command command;
};

constexpr NamedCommand k_commands[] = {
    {k_asset_gc, Command::gc},
    {k_asset_store_stats, Command::store_stats},
    {k_asset_prefetch_stop, Command::prefetch_stop},
    {k_asset_prefetch_start, Command::prefetch_start},
    {k_asset_prefetch_progress, Command::prefetch_progress},
};

// By length first, then byte for byte: no case folding, no trimming.
std::optional<Command> match_command(std::string_view name) {
  for (const auto& c : k_commands) {
    if (c.name.size() == name.size() && c.name == name) return c.command;
  }
  return std::nullopt;
}

// The detached task of one asset_prefetch_start call: reads `store`,
// `entries`, `lanes` and `head` by the command rules, answers the first
// argument error, or runs AssetStore::prefetch and answers null.
sash::Task<void> prefetch_start_command(sash::RunningApp app, sash::CommandCall call) {
  auto store = app.state<AssetStore>();
  if (!store) {
    call.responder.reject(state_not_managed("store", k_asset_prefetch_start));
    co_return;
  }
  // Parsed here, on the task's thread: a long list must not hold the thread
  // that delivered the call.
  auto args = read_prefetch_args(call.payload);
  if (!args) {
    call.responder.reject(args.error().message());
    co_return;
  }
  auto starting =
      store->prefetch(std::move(app), std::move(args->entries), args->lanes, args->head);
  co_await std::move(starting);
  call.responder.resolve("null");
}

}  // namespace

bool dispatch_command(const sash::RunningApp& app, sash::CommandCall& call) {
  auto command = match_command(call.name);
  if (!command) return false;

  if (*command == Command::prefetch_start) {
    // The whole call moves into a detached task: the start waits for the
    // prefetch lock, which must never hold the delivering thread.
    app.runtime().spawn(prefetch_start_command(app, std::move(call)), "asset_prefetch_start");
    return true;
  }

  auto store = app.state<AssetStore>();
  if (!store) {
    call.responder.reject(state_not_managed("store", call.name));
    return true;
  }

  switch (*command) {
    case Command::gc: {
      // Read from the text straight into the set: no tree of a long list.
      KeepSet set;
      auto keep = read_keep(
          call.payload, [&](std::string&& key) { set.insert(std::move(key)); },
          [&] { set.clear(); });
      if (!keep) {
        call.responder.reject(keep.error().message());
        return true;
      }
      call.responder.resolve(gc_result_to_json(store->collect(set)));
      break;
    }
    case Command::store_stats:
      call.responder.resolve(serialize_store_stats(store->stats()));
      break;
    case Command::prefetch_stop:
      store->stop_prefetch();
      call.responder.resolve("null");
      break;
    case Command::prefetch_progress:
      call.responder.resolve(progress_to_json(store->prefetch_progress()));
      break;
    case Command::prefetch_start:
      break;  // handled above
  }
  return true;
}

}  // namespace quillmarch
