/*
 * Implements the "opener" plug-in, which hands URLs, paths and folders to an external program
 * started through an argument vector. invoke dispatches the three commands. open_url and open_path
 * read {target, with?} through read_target and check it against the plug-in's scope with
 * scope_admits. Only then do they call launch, which picks the named program or xdg-open and
 * passes the target as the single extra argument. reveal checks paths on disk rather than against
 * the scope, and launches once per distinct parent folder. When open_links_on_click is set, the
 * plug-in injects the click script and also accepts links the window refused through open_link;
 * both routes end in the same scope check and launcher.
 */
#include "sash/plugins/opener.h"

#include <filesystem>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "sash/base/log.h"
#include "sash/core/args.h"

namespace sash::plugins::opener {

namespace {

// Clicks are caught in the bubbling phase on the window, so a page handler
// that cancels the click first keeps it.
constexpr std::string_view k_link_click_script = R"JS(
window.addEventListener('click', function (e) {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
  var node = e.target;
  while (node && node.nodeType !== 1) node = node.parentNode;
  var a = node && node.closest ? node.closest('a') : null;
  if (!a || !a.href || typeof a.href !== 'string') return;
  if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
  var url;
  try { url = new URL(a.href, window.location.href); } catch (err) { return; }
  if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
  e.preventDefault();
  window.sashBridge.invoke('plugin:opener|open_url', { url: url.href })
    .catch(function (err) { console.error(err); });
});
)JS";

// The desktop's default handler. launch passes it as both the program and argv[0], so it is found
// by the launcher's PATH search unless a launcher is supplied.
constexpr std::string_view k_desktop_handler = "xdg-open";

// Parsed arguments of open_url and open_path: the URL or path, and the program the caller named,
// which is empty when the desktop handler should be used.
struct Target {
  std::string target;
  std::optional<std::string> with;
};

// Reads {KEY: text, with?: text|null}.
Result<Target> read_target(const CommandCall& call, std::string_view command,
                           std::string_view key) {
  // Args ties errors to the command, so a missing key reads "invalid args `url` for command
  // `open_url`: ...".
  Args args(call, command);
  auto target = args.string(key);
  if (!target) return fail(target.error());
  // A "with" that is left out gives an empty optional, so only a string in it names a program.
  auto with = args.optional_string("with");
  if (!with) return fail(with.error());
  // An empty name is refused instead of being treated as "no program", so launch never receives an
  // empty program.
  if (*with && (*with)->empty()) return args.invalid("with", "expected a program name");
  return Target{std::move(*target), std::move(*with)};
}

bool entry_matches(const nlohmann::json& entry, std::string_view key, std::string_view value) {
  if (!entry.is_object()) return false;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return false;
  auto glob = Glob::compile(it->get_ref<const std::string&>());
  return glob && glob->matches(value);
}

// A named program is a second grant: the entry must name it under "app"
// (or allow any with true). Otherwise a page could start any program.
bool entry_admits_program(const nlohmann::json& entry, std::optional<std::string_view> with) {
  // Without a named program, the entry's pattern match alone decides.
  if (!with) return true;
  auto it = entry.find("app");
  if (it == entry.end()) return false;
  // "app": true admits any program, and "app": false admits none.
  if (it->is_boolean()) return it->get<bool>();
  // Otherwise "app" must be a string equal to the program name, compared exactly; any other type
  // admits nothing.
  return it->is_string() && it->get_ref<const std::string&>() == *with;
}

// The plug-in holds only its options. The launcher is filled in at construction, so the handlers
// can call it without a check.
class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(Options options) : m_options(std::move(options)) {
    // A supplied launcher, such as the tests' recorder, replaces process spawning. Otherwise
    // programs are started detached and looked up on PATH, so "xdg-open" or a bare program name
    // resolves.
    if (!m_options.launcher) {
      m_options.launcher = [](const std::string& program, const std::vector<std::string>& argv) {
        return spawn_detached(program, argv, PathSearch::yes);
      };
    }
  }

  std::string_view name() const override { return "opener"; }

  std::string page_script() const override {
    // An empty script means nothing is injected, which matches open_link declining links while the
    // option is off.
    return m_options.open_links_on_click ? std::string(k_link_click_script) : std::string();
  }

  // Returns true for each command it owns, after answering it; false tells the caller the command
  // is not this plug-in's.
  bool invoke(const RunningApp& app, std::string_view command, CommandCall& call) override {
    if (command == "open_url") {
      answer(call, open_url(app, call));
      return true;
    }
    if (command == "open_path") {
      answer(call, open_path(app, call));
      return true;
    }
    if (command == "reveal_item_in_dir") {
      answer(call, reveal(call));
      return true;
    }
    return false;
  }

  // A link the window refused to load goes where open_url would send it,
  // under the same scope. It is taken only while the plug-in takes over
  // link clicks at all.
  bool open_link(const RunningApp& app, std::string_view url) override {
    // Declining leaves the link to the host, which logs that no plug-in opens links.
    if (!m_options.open_links_on_click) return false;
    const auto* scope = app.context().authority.plugin_scope_of("opener");
    std::string target(url);
    Status status = scope_admits(scope, "url", target)
                        ? launch(target, std::nullopt)
                        : fail(not_allowed_to_open_url(target, std::nullopt));
    // No page call waits on this, so a refusal or a launch failure is only logged under
    // "[opener]".
    if (!status) log_line("opener", status.error().message());
    // The link counts as handled even when refused, so the host does not report it again.
    return true;
  }

 private:
  // Success resolves with the JSON literal null; a failure rejects with the error's message.
  static void answer(CommandCall& call, const Status& status) {
    if (status)
      call.responder.resolve("null");
    else
      call.responder.reject(status.error().message());
  }

  // Opens `target` with the named program, or with the desktop's handler.
  Status launch(const std::string& target, const std::optional<std::string>& with) const {
    std::string program = with ? *with : std::string(k_desktop_handler);
    return m_options.launcher(program, {program, target});
  }

  Status open_url(const RunningApp& app, const CommandCall& call) const {
    // Bad arguments are answered before the scope is consulted.
    auto args = read_target(call, "open_url", "url");
    if (!args) return fail(args.error());
    // When no scope is configured for "opener", scope_admits refuses, so nothing opens.
    const auto* scope = app.context().authority.plugin_scope_of("opener");
    if (!scope_admits(scope, "url", args->target, args->with)) {
      return fail(not_allowed_to_open_url(args->target, args->with));
    }
    return launch(args->target, args->with);
  }

  Status open_path(const RunningApp& app, const CommandCall& call) const {
    auto args = read_target(call, "open_path", "path");
    if (!args) return fail(args.error());
    const auto* scope = app.context().authority.plugin_scope_of("opener");
    // The same entries are matched on their "path" member. The default entries carry only "url",
    // so under the default scope every path is refused.
    if (!scope_admits(scope, "path", args->target, args->with)) {
      // The text has the form "Not allowed to open path P", plus " with PROG" when a program was
      // named.
      auto text = fmt::format("Not allowed to open path {}", args->target);
      if (args->with) text += fmt::format(" with {}", *args->with);
      return fail(text);
    }
    return launch(args->target, args->with);
  }

  // Opens the folder of each item. (Selecting the item itself needs the
  // file manager's D-Bus interface, which this build does not speak.)
  Status reveal(const CommandCall& call) const {
    // One `path` stands for a list of one.
    Args args(call, "reveal_item_in_dir");
    // Starts as an empty list so that the single-path branch can append to it.
    Result<std::vector<std::string>> paths = std::vector<std::string>();
    auto many = args.optional_value("paths");
    if (!many) return fail(many.error());
    auto one_given = args.optional_value("path");
    if (!one_given) return fail(one_given.error());
    // "path" is used only when "paths" is absent; when both are given, "paths" wins.
    if (!*many && *one_given) {
      auto one = args.string("path");
      if (!one) return fail(one.error());
      paths->push_back(std::move(*one));
    } else {
      // When neither key is present, this call is what fails, so the error names "paths".
      paths = args.strings("paths");
      if (!paths) return fail(paths.error());
    }
    // An explicit empty list is refused in the same way.
    if (paths->empty()) return args.invalid("paths", "expected a list of paths");
    // The set merges items that share a folder, so two files in one directory open it once, in
    // sorted order.
    std::set<std::string> folders;
    for (const auto& p : *paths) {
      std::filesystem::path path(p);
      std::error_code ec;
      // Relative paths are refused rather than resolved. An error from exists() also counts as
      // missing, and the first bad item fails the whole call before anything launches.
      if (!path.is_absolute() || !std::filesystem::exists(path, ec)) {
        return fail(fmt::format("cannot reveal {}: no such file or folder", p));
      }
      // Normalising first makes "/a/./b/../c" become "/a/c", so the folder opened is "/a".
      auto parent = path.lexically_normal().parent_path();
      // If no parent remains, the item itself is opened.
      folders.insert(parent.empty() ? path.string() : parent.string());
    }
    // Folders launch one after another. The first failure is returned, earlier folders stay opened
    // and later ones are not tried.
    for (const auto& folder : folders) {
      auto status = launch(folder, std::nullopt);
      if (!status) return status;
    }
    return {};
  }

  Options m_options;
};

}  // namespace

// Exposed so the tests run exactly the script text the plug-in injects.
std::string_view link_click_script() { return k_link_click_script; }

bool scope_admits(const PluginScope* scope, std::string_view key, std::string_view value,
                  std::optional<std::string_view> with) {
  // A missing scope admits nothing.
  if (!scope) return false;
  // Deny entries are checked first and ignore "with", so a deny match refuses even when an allow
  // entry would admit the program.
  for (const auto& entry : scope->deny) {
    if (entry_matches(entry, key, value)) return false;
  }
  for (const auto& entry : scope->allow) {
    if (entry_matches(entry, key, value) && entry_admits_program(entry, with)) return true;
  }
  // When no allow entry matches, including when the list is empty, the value is refused.
  return false;
}

std::string not_allowed_to_open_url(std::string_view url, std::optional<std::string_view> with) {
  auto text = fmt::format("Not allowed to open url {}", url);
  if (with) text += fmt::format(" with {}", *with);
  return text;
}

// Each call builds an independent plug-in with its own options.
std::unique_ptr<Plugin> init(Options options) {
  return std::make_unique<OpenerPlugin>(std::move(options));
}

}  // namespace sash::plugins::opener
