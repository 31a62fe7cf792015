#include "shell/src/lib/dispatch.h"

#include <optional>
#include <string_view>
#include <variant>

#include "shell/src/assets/asset_store.h"
#include "shell/src/assets/command_args.h"
#include "shell/src/assets/prefetch.h"
#include "shell/src/assets/progress.h"
#include "shell/src/assets/store_walk.h"

namespace quillmarch {

namespace {

enum class Command { gc, store_stats, prefetch_stop, prefetch_start, prefetch_progress };

// By length first, then byte for byte against the one name of that length:
// no case folding, no trimming.
std::optional<Command> match_command(std::string_view name) {
  switch (name.size()) {
    case k_asset_gc.size():
      if (name == k_asset_gc) return Command::gc;
      break;
    case k_asset_store_stats.size():
      if (name == k_asset_store_stats) return Command::store_stats;
      break;
    case k_asset_prefetch_stop.size():
      if (name == k_asset_prefetch_stop) return Command::prefetch_stop;
      break;
    case k_asset_prefetch_start.size():
      if (name == k_asset_prefetch_start) return Command::prefetch_start;
      break;
    case k_asset_prefetch_progress.size():
      if (name == k_asset_prefetch_progress) return Command::prefetch_progress;
      break;
    default:
      break;
  }
  return std::nullopt;
}

static_assert(k_asset_gc.size() == 8 && k_asset_store_stats.size() == 17 &&
              k_asset_prefetch_stop.size() == 19 && k_asset_prefetch_start.size() == 20 &&
              k_asset_prefetch_progress.size() == 23);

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
      const auto* text = call.payload.json_text();
      if (!text) {
        call.responder.reject(read_keep(nullptr).error);
        return true;
      }
      KeepSet set;
      auto keep = read_keep_text(
          *text, [&](std::string&& key) { set.insert(std::move(key)); }, [&] { set.clear(); });
      if (!keep) {
        call.responder.reject(std::move(keep.error));
        return true;
      }
      call.responder.resolve(gc_result_to_json(collect_garbage(*store, set)));
      break;
    }
    case Command::store_stats:
      call.responder.resolve(serialize_store_stats(store_stats(*store)));
      break;
    case Command::prefetch_stop:
      store->progress->stop.store(true);
      call.responder.resolve("null");
      break;
    case Command::prefetch_progress:
      call.responder.resolve(progress_to_json(take_snapshot(*store->progress)));
      break;
    case Command::prefetch_start:
      break;  // handled above
  }
  return true;
}

}  // namespace quillmarch
