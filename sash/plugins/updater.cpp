/*
 * Implements the updater plug-in. A check asks the configured endpoints in order for a version
 * newer than the current one and records the offer in a shared table under a fresh request id. A
 * download fetches that offer's archive over https, emits progress events to the pages and stores
 * the bytes once their Minisign signature verifies. An install copies the stored archive out,
 * verifies it again on the blocking pool and replaces the target file under a separate lock. All
 * tasks share one Shared object through shared_ptr, and setup must run before invoke so that
 * version, target, client and settings are filled.
 */
#include "sash/plugins/updater.h"

#include <cstdint>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "sash/core/args.h"
#include "sash/plugins/self_replace.h"
#include "sash/plugins/update_answer.h"

namespace sash::plugins::updater {

namespace {

// One entry of Shared::pending per offer a check returned; download and install copy the offer out
// under the mutex, so no reference into the map outlives the lock.
struct Pending {
  UpdateOffer offer;
  std::optional<Bytes> archive;  // set once downloaded and verified
};

// What the plug-in's tasks share. Held through shared_ptr so a task may
// outlive a call.
struct Shared {
  Options options;
  std::optional<Settings> settings;  // empty: not configured
  std::optional<http::Client> client;
  // The version an offer must exceed: Options::current_version when given, else the package's
  // version, fixed in setup.
  SemVer current;
  // Empty only when no install_target was given and running_executable_path failed; install then
  // fails with target_error.
  std::optional<std::filesystem::path> target;
  Error target_error{""};  // why `target` is unknown, set by setup

  std::mutex mutex;
  std::map<std::uint64_t, Pending> pending;  // guarded by mutex
  // Ids count up from 1, so a checked offer never gets id 0.
  std::uint64_t next_rid = 1;                // guarded by mutex
  // Kept apart from `mutex` so a slow file replacement does not hold up checks and table lookups.
  std::mutex install_mutex;                  // one installation at a time
};

// The rejection text for every command when setup found no settings; the tests compare it word for
// word.
constexpr std::string_view k_not_configured = "the updater is not configured";

// Selects this platform's entry in an answer's platforms map; on the tested platform it is
// linux-x86_64.
std::string platform_key() { return fmt::format("{}-{}", current_target(), current_arch()); }

// A view of the bytes as characters without copying; it is valid only while `body` lives.
std::string_view as_text(const Bytes& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// Where a GET ended up, when the client reports it.
Status check_final_address(const http::Response& response, std::string_view what) {
  // An empty effective URL means the client reported none and the response is taken as it is;
  // otherwise a final address that is not https fails here.
  if (response.effective_url.empty()) return {};
  return require_https(response.effective_url, what);
}

// Asks each endpoint in turn; the first usable answer decides. An endpoint
// that fails is skipped; when all fail, the last failure is the result.
Task<Result<std::optional<UpdateOffer>>> ask_endpoints(std::shared_ptr<Shared> s) {
  // Stays the result when the endpoints list is empty.
  Error last_error{"no update endpoint is configured"};
  for (const auto& endpoint : s->settings->endpoints) {
    auto url = fill_endpoint(endpoint, current_target(), current_arch());
    // A non-https endpoint is skipped before any request, so a plain-http host never receives one.
    if (auto https = require_https(url, "update endpoint"); !https) {
      last_error = https.error();
      continue;
    }
    auto response = co_await s->client->get(url);
    if (!response) {
      last_error = fmt::format("update endpoint {} failed: {}", url, response.error().message);
      continue;
    }
    if (auto https = check_final_address(*response, "update endpoint"); !https) {
      last_error = https.error();
      continue;
    }
    // A 204 ends the search with no offer at once; later endpoints are not asked.
    if (response->status == 204) co_return std::optional<UpdateOffer>{};  // no update offered
    if (response->status < 200 || response->status > 299) {
      last_error = fmt::format("update endpoint {} answered with status {}", url, response->status);
      continue;
    }
    // The non-throwing parse: bad JSON gives a discarded value instead of an exception, so one
    // broken endpoint only moves the loop on.
    auto json = nlohmann::json::parse(as_text(response->body), nullptr, false);
    if (json.is_discarded()) {
      last_error = fmt::format("update endpoint {} did not answer with JSON", url);
      continue;
    }
    auto offer = parse_update_answer(json, platform_key());
    if (!offer) {
      last_error = offer.error().with_context(fmt::format("update endpoint {}", url));
      continue;
    }
    // The first answer that parses decides even when it is not newer, so the rest are not asked.
    // The tests expect 0.3.4-rc.1 and 0.3.4+build.7 not to count as newer than 0.3.4.
    if (offer->version > s->current) co_return std::optional<UpdateOffer>(std::move(*offer));
    co_return std::optional<UpdateOffer>{};
  }
  co_return fail(last_error);
}

// Builds the check answer. A missing pub_date or notes becomes JSON null, and rawJson echoes the
// endpoint's whole answer.
nlohmann::json metadata(std::uint64_t rid, const SemVer& current, const UpdateOffer& offer) {
  nlohmann::json out = nlohmann::json::object();
  out["rid"] = rid;
  out["currentVersion"] = current.to_string();
  out["version"] = offer.version_text;
  out["date"] = offer.pub_date ? nlohmann::json(*offer.pub_date) : nlohmann::json(nullptr);
  out["body"] = offer.notes ? nlohmann::json(*offer.notes) : nlohmann::json(nullptr);
  out["rawJson"] = offer.raw;
  return out;
}

// Rejects with the last endpoint error, resolves "null" when nothing is newer, else stores the
// offer under a new rid and resolves with its metadata.
Task<void> run_check(std::shared_ptr<Shared> s, CommandResponder responder) {
  auto result = co_await ask_endpoints(s);
  if (!result) {
    responder.reject(result.error().message());
    co_return;
  }
  if (!*result) {
    responder.resolve("null");
    co_return;
  }
  std::uint64_t rid = 0;
  {
    // The id is taken and the entry inserted in one locked step, so two concurrent checks cannot
    // share an id.
    std::lock_guard lock(s->mutex);
    rid = s->next_rid++;
    s->pending.emplace(rid, Pending{**result, std::nullopt});
  }
  responder.resolve_json(metadata(rid, s->current, **result));
}

// A null `data` leaves the "data" key out of the payload, as for Finished.
void emit_progress(const RunningApp& app, std::uint64_t rid, std::string_view event,
                   nlohmann::json data) {
  nlohmann::json payload = {{"rid", rid}, {"event", event}};
  if (!data.is_null()) payload["data"] = std::move(data);
  app.emit(k_download_event, payload.dump());
}

// Returns a copy, so the caller can go on using it after the lock is released even if an install
// erases the entry meanwhile.
Result<UpdateOffer> pending_offer(Shared& s, std::uint64_t rid) {
  std::lock_guard lock(s.mutex);
  auto it = s.pending.find(rid);
  if (it == s.pending.end()) return fail(fmt::format("no pending update with id {}", rid));
  return it->second.offer;
}

// Hashing a large archive takes a while: off the runtime's workers.
Task<Result<Status>> verify_on_pool(const RunningApp& app, minisign::PublicKey key,
                                    std::string signature, std::shared_ptr<const Bytes> archive) {
  // Key and signature are captured by value and the archive by shared_ptr, so the job owns what it
  // reads however long it waits on the pool.
  return app.runtime().blocking_pool().run(
      [key, signature = std::move(signature), archive = std::move(archive)]() -> Status {
        return verify_archive(key, signature, *archive);
      });
}

// Fetches the archive and verifies it; keeps it for install.
Task<Status> download(std::shared_ptr<Shared> s, RunningApp app, std::uint64_t rid) {
  auto offer = pending_offer(*s, rid);
  if (!offer) co_return fail(offer.error());
  if (auto https = require_https(offer->url, "update archive address"); !https) {
    co_return fail(https.error());
  }
  // Started is sent before the GET, with contentLength null.
  emit_progress(app, rid, "Started", {{"contentLength", nullptr}});
  auto response = co_await s->client->get(offer->url);
  if (!response) {
    co_return fail(fmt::format("downloading the update from {} failed: {}", offer->url,
                               response.error().message));
  }
  if (auto https = check_final_address(*response, "update archive address"); !https) {
    co_return fail(https.error());
  }
  if (response->status < 200 || response->status > 299) {
    co_return fail(fmt::format("downloading the update from {} failed with status {}", offer->url,
                               response->status));
  }
  // Progress and Finished go out together after the whole body has arrived, so the single Progress
  // carries the full size.
  emit_progress(app, rid, "Progress", {{"chunkLength", response->body.size()}});
  emit_progress(app, rid, "Finished", nullptr);
  auto archive = std::make_shared<Bytes>(std::move(response->body));
  // The outer result fails when the pool job itself fails; the inner Status carries the signature
  // refusal.
  auto verified = co_await verify_on_pool(app, s->settings->pubkey, offer->signature, archive);
  if (!verified) co_return fail(verified.error());
  if (!*verified) co_return fail(verified->error());
  // Looked up again because an install may have erased the entry while the download ran; a second
  // download of the same id overwrites the stored archive.
  std::lock_guard lock(s->mutex);
  auto it = s->pending.find(rid);
  if (it == s->pending.end()) co_return fail(fmt::format("no pending update with id {}", rid));
  it->second.archive = std::move(*archive);
  co_return Status{};
}

// The file work of an installation, on the blocking pool.
Task<Result<Status>> install_on_pool(const RunningApp& app, std::shared_ptr<Shared> s,
                                     UpdateOffer offer, Bytes archive) {
  // Owns its copies of the shared state, offer and archive, so nothing it reads depends on the
  // caller's frame.
  auto job = [s = std::move(s), offer = std::move(offer),
              archive = std::move(archive)]() -> Status {
    // Checked again right before the file is touched: the gate that matters.
    if (auto verified = verify_archive(s->settings->pubkey, offer.signature, archive); !verified) {
      return verified;
    }
    // Held only around the replacement; the verification above runs outside it.
    std::lock_guard lock(s->install_mutex);
    return install_archive(*s->target, archive);
  };
  return app.runtime().blocking_pool().run(std::move(job));
}

Task<Status> install(std::shared_ptr<Shared> s, RunningApp app, std::uint64_t rid) {
  UpdateOffer offer;
  Bytes archive;
  {
    std::lock_guard lock(s->mutex);
    auto it = s->pending.find(rid);
    if (it == s->pending.end()) co_return fail(fmt::format("no pending update with id {}", rid));
    if (!it->second.archive) {
      co_return fail(fmt::format("the update {} has not been downloaded yet", rid));
    }
    // Offer and archive are copied under the lock so the slow work below runs without it; the
    // entry stays in the table until the install succeeds.
    offer = it->second.offer;
    archive = *it->second.archive;
  }
  // Comes after the downloaded check, so an update that was never downloaded reports that first.
  if (!s->target) co_return fail(s->target_error.with_context("cannot install the update"));
  auto done = co_await install_on_pool(app, s, std::move(offer), std::move(archive));
  if (!done) co_return fail(done.error());
  if (!*done) co_return fail(done->error());
  std::lock_guard lock(s->mutex);
  // Erased only on success: after a failure the same id can be installed again, after success
  // install reports no pending update.
  s->pending.erase(rid);
  co_return Status{};
}

// Answers "null" on success, the error's message otherwise.
Task<void> answer_status(Task<Status> work, CommandResponder responder) {
  auto status = co_await std::move(work);
  if (status)
    responder.resolve("null");
  else
    responder.reject(status.error().message());
}

// Stops after a failed download, so install never runs on an archive that was refused.
Task<Status> download_then_install(std::shared_ptr<Shared> s, RunningApp app, std::uint64_t rid) {
  auto downloaded = co_await download(s, app, rid);
  if (!downloaded) co_return downloaded;
  auto installed = co_await install(s, app, rid);
  co_return installed;
}

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(Options options) : m_shared(std::make_shared<Shared>()) {
    m_shared->options = std::move(options);
  }

  std::string_view name() const override { return "updater"; }

  // Settings given in Options take precedence over the configuration passed in by the app.
  Status setup(const RunningApp& app, const nlohmann::json& config) override {
    auto& s = *m_shared;
    const nlohmann::json& given = s.options.settings ? *s.options.settings : config;
    s.current =
        s.options.current_version ? *s.options.current_version : app.context().package_info.version;
    if (s.options.install_target) {
      s.target = *s.options.install_target;
    } else if (auto path = running_executable_path(); path) {
      s.target = *path;
    } else {
      s.target_error = path.error();
    }
    // Version and target are already set, so they are filled even without settings; client and
    // settings stay empty, which invoke reads as not configured.
    if (given.is_null()) return {};  // no settings: every command says so
    auto settings = parse_settings(given);
    if (!settings) return fail(settings.error());
    auto client_options = s.options.client;
    // An empty user agent becomes name/version; with an empty package name and version 0.3.4 it is
    // sash-updater/0.3.4.
    if (client_options.user_agent.empty()) {
      const auto& info = app.context().package_info;
      client_options.user_agent =
          fmt::format("{}/{}", info.name.empty() ? std::string("sash-updater") : info.name,
                      s.current.to_string());
    }
    auto client = http::Client::build(std::move(client_options));
    if (!client) return fail(client.error().with_context("the updater's HTTP client failed"));
    s.client = std::move(*client);
    // Settings are set only after the client is built, so invoke's settings check also means a
    // client exists.
    s.settings = std::move(*settings);
    return {};
  }

  // Returns false only for unknown commands; each known one is answered through the responder,
  // mostly later from a spawned task.
  bool invoke(const RunningApp& app, std::string_view command, CommandCall& call) override {
    bool known = command == "check" || command == "download" || command == "install" ||
                 command == "download_and_install";
    if (!known) return false;
    if (!m_shared->settings) {
      call.responder.reject(std::string(k_not_configured));
      return true;
    }
    if (command == "check") {
      app.runtime().spawn(run_check(m_shared, call.responder), "updater check");
      return true;
    }
    // A rid that is missing or is not an unsigned integer, such as "one", is rejected here without
    // spawning a task.
    auto rid = Args(call, command).unsigned_integer("rid");
    if (!rid) {
      call.responder.reject(rid.error().message());
      return true;
    }
    Task<Status> work = command == "download"  ? download(m_shared, app, *rid)
                        : command == "install" ? install(m_shared, app, *rid)
                                               : download_then_install(m_shared, app, *rid);
    app.runtime().spawn(answer_status(std::move(work), call.responder),
                        fmt::format("updater {}", command));
    return true;
  }

 private:
  std::shared_ptr<Shared> m_shared;
};

}  // namespace

// Each of the three stages (Base64 decoding, parsing the Minisign signature file, checking it
// against the key) refuses with its own context.
Status verify_archive(const minisign::PublicKey& key, std::string_view signature_base64,
                      std::span<const std::uint8_t> archive) {
  auto file = decode_base64(signature_base64);
  if (!file) return fail(file.error().with_context("update refused: the signature is not Base64"));
  auto signature = minisign::parse_signature_file(as_text(*file));
  if (!signature) return fail(signature.error().with_context("update refused"));
  auto verified = minisign::verify(key, *signature, archive);
  if (!verified) return fail(verified.error().with_context("update refused"));
  return {};
}

// Only the first four bytes are compared with the ELF magic; an archive shorter than that is
// refused before the comparison reads it.
Status install_archive(const std::filesystem::path& target, std::span<const std::uint8_t> archive) {
  constexpr std::uint8_t k_elf_magic[] = {0x7f, 'E', 'L', 'F'};
  if (archive.size() < sizeof k_elf_magic ||
      !std::equal(std::begin(k_elf_magic), std::end(k_elf_magic), archive.begin())) {
    return fail("update refused: the archive is not a Linux program");
  }
  auto replaced = replace_file_atomically(target, archive);
  if (!replaced) return fail(replaced.error().with_context("installing the update failed"));
  return {};
}

std::unique_ptr<Plugin> init(Options options) {
  return std::make_unique<UpdaterPlugin>(std::move(options));
}

}  // namespace sash::plugins::updater
