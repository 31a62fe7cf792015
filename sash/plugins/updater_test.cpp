#include "sash/plugins/updater.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include "sash/base/testing/wait.h"
#include "sash/plugins/plugin_commands.h"
#include "sash/plugins/testing/plugin_test_support.h"
#include "sash/testing/test_backend.h"

namespace sash::plugins::updater {
namespace {

using sash::plugins::testing::context_granting;
using sash::plugins::testing::encode_base64;
using sash::plugins::testing::MinisignKeys;
using sash::plugins::testing::plugin_keys;
using sash::plugins::testing::read_file;
using sash::plugins::testing::run_tool;
using sash::plugins::testing::TempDir;
using sash::plugins::testing::write_file;
using sash::testing::TestApp;

// A test CA and a certificate for 127.0.0.1 signed by it, made with the
// openssl tool once for all tests.
struct Certificates {
  // Declared first so it exists before the paths below are built from it.
  TempDir dir;
  // True only when all three openssl steps return 0; SetUp asserts it.
  bool ok = false;
  std::filesystem::path ca = dir / "ca.pem";
  std::filesystem::path cert = dir / "server.pem";
  std::filesystem::path key = dir / "server.key";

  // Makes a self-signed CA, then a server key and request, then signs the request with the CA and
  // the extension file.
  Certificates() {
    auto ca_key = (dir / "ca.key").string();
    auto csr = (dir / "server.csr").string();
    auto ext = dir / "server.ext";
    write_file(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    // The && stops at the first failing step, leaving ok false.
    ok =
        run_tool({"openssl",
                  "req",
                  "-x509",
                  "-newkey",
                  "ec",
                  "-pkeyopt",
                  "ec_paramgen_curve:prime256v1",
                  "-nodes",
                  "-keyout",
                  ca_key,
                  "-out",
                  ca.string(),
                  "-days",
                  "2",
                  "-subj",
                  "/CN=sash updater test CA",
                  "-addext",
                  "basicConstraints=critical,CA:TRUE",
                  "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"}) == 0 &&
        run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", key.string(), "-out", csr, "-subj", "/CN=127.0.0.1"}) == 0 &&
        run_tool({"openssl", "x509", "-req", "-in", csr, "-CA", ca.string(), "-CAkey", ca_key,
                  "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile",
                  ext.string()}) == 0;
  }
};

// A function-local static: the certificates are made once, on first use, and shared by every test
// in the process.
const Certificates& certificates() {
  static Certificates certs;
  return certs;
}

// The update host: answers GETs from a table of paths, over HTTPS (or plain
// HTTP for the refusal test), on 127.0.0.1 and an ephemeral port.
class UpdateHost {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  explicit UpdateHost(bool tls) {
    if (tls) {
      m_server = std::make_unique<httplib::SSLServer>(certificates().cert.c_str(),
                                                      certificates().key.c_str());
    } else {
      m_server = std::make_unique<httplib::Server>();
    }
    // Every GET is recorded before the lookup, so paths() also lists requests for unknown paths,
    // which get 404.
    m_server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      m_paths.push_back(req.path);
      auto it = m_replies.find(req.path);
      if (it == m_replies.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      res.set_content(it->second.body, "application/octet-stream");
    });
    // Binds to a free port on the loopback address; a port that is not positive makes ok() false.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // A stop before the listen loop has begun is lost, and the loop then
    // never ends: the host is only handed out once it listens.
    m_listening = sash::testing::wait_until([this] { return m_server->is_running(); });
    m_scheme = tls ? "https" : "http";
  }
  // Stop, then join: the listen loop on m_thread returns only after stop.
  ~UpdateHost() {
    m_server->stop();
    m_thread.join();
  }
  // All three must hold; a host that failed to bind or never listened fails SetUp.
  bool ok() const { return m_port > 0 && m_server->is_valid() && m_listening; }
  std::string base() const { return fmt::format("{}://127.0.0.1:{}", m_scheme, m_port); }
  // Replaces any earlier reply for the path, so a test can change an answer between calls.
  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(m_mutex);
    m_replies[path] = std::move(reply);
  }
  // Returns a copy taken under the lock, since the server thread may still be appending.
  std::vector<std::string> paths() {
    std::lock_guard lock(m_mutex);
    return m_paths;
  }

 private:
  std::unique_ptr<httplib::Server> m_server;
  int m_port = -1;
  bool m_listening = false;
  std::string m_scheme;
  std::thread m_thread;
  std::mutex m_mutex;
  std::map<std::string, Reply> m_replies;  // guarded by m_mutex
  std::vector<std::string> m_paths;        // guarded by m_mutex
};

// The path the endpoint template's placeholders are expected to expand to on the tested platform.
constexpr std::string_view k_answer_path = "/updates/linux-x86_64.json";
// The literal is split after "\x7f" so that the following E is not read as part of the hex escape;
// the program starts with the ELF magic so install_archive accepts it.
const std::string k_old_program = std::string(
                                      "\x7f"
                                      "ELF",
                                      4) +
                                  " the program as installed";
// At over 70000 bytes, both the flipped byte 5000 and the 1000-byte truncation in the signature
// test fall inside the archive.
const std::string k_new_program = std::string(
                                      "\x7f"
                                      "ELF",
                                      4) +
                                  " version 0.4.0 " + std::string(70000, 'n');

class Updater : public ::testing::Test {
 protected:
  // Members are built before SetUp, so a failed openssl or minisign run shows up here as a failed
  // assertion.
  void SetUp() override {
    ASSERT_TRUE(certificates().ok) << "openssl could not make the test certificates";
    ASSERT_TRUE(m_keys.ok() && m_other_keys.ok()) << "minisign -G failed";
    ASSERT_TRUE(m_host.ok());
    write_file(m_target, k_old_program);
    write_file(m_archive, k_new_program);
  }
  // Stops the app only if a test left one running.
  void TearDown() override {
    if (m_app) m_app->stop(0);
  }

  // The default endpoint keeps the {{target}} and {{arch}} placeholders for the plug-in to fill;
  // with trust_test_ca false the client has no extra CA file, so the test host's certificate is
  // not trusted.
  void start(std::string endpoint = {}, bool trust_test_ca = true) {
    if (endpoint.empty()) endpoint = m_host.base() + "/updates/{{target}}-{{arch}}.json";
    Options options;
    options.settings =
        nlohmann::json{{"endpoints", {endpoint}}, {"pubkey", m_keys.pubkey_setting()}};
    options.install_target = m_target;
    if (trust_test_ca) options.client.extra_ca_file = certificates().ca.string();
    m_app = TestApp::start(Builder().plugin(init(std::move(options))),
                           context_granting(plugin_keys("updater", k_updater_commands)));
    ASSERT_FALSE(m_app->startup_error()) << *m_app->startup_error();
  }

  // Serves the archive and a direct-form answer offering it.
  void offer(std::string version, const std::string& signature_file,
             std::string archive = k_new_program) {
    // Each offer serves its archive at the same address, replacing the previous one.
    m_host.set("/files/quillmarch", {200, std::move(archive)});
    m_host.set(std::string(k_answer_path),
               {200, nlohmann::json{{"version", std::move(version)},
                                    {"notes", "New units"},
                                    {"pub_date", "2026-12-01T10:00:00Z"},
                                    {"url", m_host.base() + "/files/quillmarch"},
                                    {"signature", encode_base64(signature_file)}}
                         .dump()});
  }

  // Commands go through the app's invoke with the plugin:updater| prefix, as a page would send
  // them.
  TestApp::Answer call(std::string_view command,
                       const nlohmann::json& args = nlohmann::json::object()) {
    return m_app->invoke(fmt::format("plugin:updater|{}", command), args);
  }

  // Checks and expects an offer; its id.
  std::uint64_t check_offer() {
    auto answer = call("check");
    EXPECT_TRUE(answer.ok) << answer.text;
    auto meta = nlohmann::json::parse(answer.text);
    EXPECT_TRUE(meta.is_object()) << answer.text;
    // A missing rid gives 0, which no check hands out, so a later command with it fails.
    return meta.value("rid", std::uint64_t{0});
  }

  // 1 means only the target is in the install directory: the replacement left no temporary file
  // beside it.
  std::size_t files_beside_target() const {
    return static_cast<std::size_t>(std::distance(
        std::filesystem::directory_iterator(m_install_dir), std::filesystem::directory_iterator()));
  }

  TempDir m_dir;
  MinisignKeys m_keys{m_dir.path(), "release"};
  MinisignKeys m_other_keys{m_dir.path(), "stranger"};
  UpdateHost m_host{true};
  // Built from m_dir, which is declared earlier and so already exists.
  std::filesystem::path m_install_dir = [this] {
    std::filesystem::create_directory(m_dir / "install");
    return m_dir / "install";
  }();
  std::filesystem::path m_target = m_install_dir / "quillmarch";
  std::filesystem::path m_archive = m_dir / "quillmarch-0.4.0";
  std::unique_ptr<TestApp> m_app;
};

// The current version comes from the test package, 0.3.4 as the metadata test shows.
TEST_F(Updater, NoNewerVersionGivesNull) {
  start();
  auto sig = m_keys.sign(m_archive, MinisignKeys::Form::prehashed);
  // Equal, older, a prerelease of the same version, a v-prefixed older one and a build-metadata
  // variant must all give null.
  for (std::string version : {"0.3.4", "0.3.3", "0.3.4-rc.1", "v0.2.9", "0.3.4+build.7"}) {
    offer(version, sig);
    auto answer = call("check");
    EXPECT_TRUE(answer.ok) << version << ": " << answer.text;
    EXPECT_EQ(answer.text, "null") << version;
  }
  m_host.set(std::string(k_answer_path), {204, ""});
  EXPECT_EQ(call("check").text, "null");
  EXPECT_EQ(m_host.paths().front(), k_answer_path);  // placeholders filled for this platform
}

// In the platforms form the linux-x86_64 entry is chosen while the version comes from the top
// level; it has no notes or date, so both come back null.
TEST_F(Updater, ANewerVersionGivesItsMetadataInBothForms) {
  start();
  auto sig = encode_base64(m_keys.sign(m_archive, MinisignKeys::Form::prehashed));
  nlohmann::json direct = {{"version", "0.4.0"},
                           {"notes", "New units"},
                           {"pub_date", "2026-12-01T10:00:00Z"},
                           {"url", m_host.base() + "/files/quillmarch"},
                           {"signature", sig}};
  nlohmann::json platforms = {
      {"version", "0.3.5-beta.1"},
      {"platforms",
       {{"windows-x86_64", {{"url", m_host.base() + "/files/setup.exe"}, {"signature", "eA=="}}},
        {"linux-x86_64", {{"url", m_host.base() + "/files/quillmarch"}, {"signature", sig}}}}}};
  struct Case {
    nlohmann::json answer;
    std::string version;
    nlohmann::json date, body;
  };
  const Case cases[] = {{direct, "0.4.0", "2026-12-01T10:00:00Z", "New units"},
                        {platforms, "0.3.5-beta.1", nullptr, nullptr}};
  std::uint64_t last_rid = 0;
  for (const auto& c : cases) {
    m_host.set(std::string(k_answer_path), {200, c.answer.dump()});
    auto answer = call("check");
    ASSERT_TRUE(answer.ok) << answer.text;
    auto meta = nlohmann::json::parse(answer.text);
    EXPECT_EQ(meta["version"], c.version);
    EXPECT_EQ(meta["currentVersion"], "0.3.4");
    EXPECT_EQ(meta["date"], c.date);
    EXPECT_EQ(meta["body"], c.body);
    EXPECT_EQ(meta["rawJson"], c.answer);
    // Ids only grow from one check to the next.
    EXPECT_GT(meta["rid"].get<std::uint64_t>(), last_rid);
    last_rid = meta["rid"].get<std::uint64_t>();
  }
}

// Both signature forms that MinisignKeys can make must verify and install; the target is reset at
// the start of each round.
TEST_F(Updater, ReferenceSignedArchivesInstallOverTheProgram) {
  start();
  for (auto form : {MinisignKeys::Form::prehashed, MinisignKeys::Form::legacy}) {
    write_file(m_target, k_old_program);
    offer("0.4.0", m_keys.sign(m_archive, form));
    auto rid = check_offer();
    auto installed = call("download_and_install", {{"rid", rid}});
    ASSERT_TRUE(installed.ok) << installed.text;
    EXPECT_EQ(read_file(m_target), k_new_program);
    // Still one file: the replacement left nothing beside the target.
    EXPECT_EQ(files_beside_target(), 1u);
    // The update is used up.
    EXPECT_FALSE(call("install", {{"rid", rid}}).ok);
  }
  // Progress reached the page, for each download.
  std::vector<std::string> seen;
  // Events from both rounds are collected; each download must send Started, Progress and Finished
  // in that order.
  for (const auto& e : m_app->backend().events()) {
    if (e.event != k_download_event) continue;
    seen.push_back(nlohmann::json::parse(e.payload_json)["event"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Started", "Progress", "Finished", "Started",
                                            "Progress", "Finished"}));
}

TEST_F(Updater, DownloadThenInstallInTwoSteps) {
  start();
  offer("0.4.0", m_keys.sign(m_archive, MinisignKeys::Form::prehashed));
  auto rid = check_offer();
  // The early install fails but leaves the offer pending, so the same rid still works below.
  auto early = call("install", {{"rid", rid}});
  EXPECT_FALSE(early.ok);
  EXPECT_NE(early.text.find("not been downloaded"), std::string::npos) << early.text;
  auto downloaded = call("download", {{"rid", rid}});
  ASSERT_TRUE(downloaded.ok) << downloaded.text;
  EXPECT_EQ(read_file(m_target), k_old_program);  // nothing installed yet
  auto progress = m_app->backend().events();
  ASSERT_FALSE(progress.empty());
  auto last = nlohmann::json::parse(progress.back().payload_json);
  EXPECT_EQ(last["rid"], rid);
  auto installed = call("install", {{"rid", rid}});
  ASSERT_TRUE(installed.ok) << installed.text;
  EXPECT_EQ(read_file(m_target), k_new_program);
  // An unknown id and a rid that is not an integer both fail.
  EXPECT_FALSE(call("download", {{"rid", 999}}).ok);
  EXPECT_FALSE(call("download", {{"rid", "one"}}).ok);
}

TEST_F(Updater, ABadSignatureRefusesTheUpdateAndChangesNothing) {
  start();
  auto good = m_keys.sign(m_archive, MinisignKeys::Form::prehashed);
  std::string flipped = k_new_program;
  // Toggles one bit of a byte inside the archive, while the signature was made over the unchanged
  // file.
  flipped[5000] ^= 0x20;
  struct Case {
    std::string name;
    std::string signature_file;
    std::string archive;
    std::string expected;
  };
  // Each case pairs a signature file and an archive with the part of the refusal text it must
  // produce.
  const Case cases[] = {
      {"one flipped byte", good, flipped, "does not match the file"},
      {"another key", m_other_keys.sign(m_archive, MinisignKeys::Form::prehashed), k_new_program,
       "not with the trusted key"},
      {"truncated signature file", good.substr(0, good.size() / 2), k_new_program,
       "invalid signature"},
      {"malformed signature file",
       "untrusted comment: x\nnot a signature\ntrusted comment: y\nAAAA\n", k_new_program,
       "invalid Base64"},
      {"truncated archive", good, k_new_program.substr(0, 1000), "does not match the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("0.4.0", c.signature_file, c.archive);
    auto rid = check_offer();
    auto answer = call("download_and_install", {{"rid", rid}});
    ASSERT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find("update refused"), std::string::npos) << answer.text;
    EXPECT_NE(answer.text.find(c.expected), std::string::npos) << answer.text;
    EXPECT_EQ(read_file(m_target), k_old_program);
    // Still one file: a refusal leaves no temporary file behind.
    EXPECT_EQ(files_beside_target(), 1u);
  }
  // A signature that is not Base64 at all.
  m_host.set(std::string(k_answer_path),
             {200, nlohmann::json{{"version", "0.4.0"},
                                  {"url", m_host.base() + "/files/quillmarch"},
                                  {"signature", "%%%"}}
                       .dump()});
  // Check still returns an offer because the signature is only decoded at download, where decoding
  // fails.
  auto answer = call("download_and_install", {{"rid", check_offer()}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(read_file(m_target), k_old_program);
}

// The file is properly signed, so only the ELF check in install_archive can stop it.
TEST_F(Updater, ASignedFileThatIsNotAProgramIsNotInstalled) {
  start();
  write_file(m_archive, "PK\x03\x04 a zip, not the program");
  offer("0.4.0", m_keys.sign(m_archive, MinisignKeys::Form::prehashed), read_file(m_archive));
  auto answer = call("download_and_install", {{"rid", check_offer()}});
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.text.find("not a Linux program"), std::string::npos) << answer.text;
  EXPECT_EQ(read_file(m_target), k_old_program);
}

// Three refusals: a plain-http endpoint, an https answer that points at a plain-http archive, and
// an https host whose CA the client does not trust.
TEST_F(Updater, OnlyHttpsWithTrustedCertificatesIsUsed) {
  UpdateHost plain(false);
  ASSERT_TRUE(plain.ok());
  plain.set(std::string(k_answer_path), {200, R"({"version":"9.0.0","url":"x","signature":"x"})"});
  start(plain.base() + "/updates/{{target}}-{{arch}}.json");
  auto answer = call("check");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.text.find("is not an https address"), std::string::npos) << answer.text;
  // The plain host received no request: the address is refused before any connection.
  EXPECT_TRUE(plain.paths().empty());

  // An https answer pointing at a plain-http archive.
  m_app->stop(0);
  // A fresh app with a new plug-in instance, so the earlier offers are gone.
  start();
  m_host.set(std::string(k_answer_path),
             {200, nlohmann::json{{"version", "0.4.0"},
                                  {"url", plain.base() + "/files/quillmarch"},
                                  {"signature", encode_base64(m_keys.sign(
                                                    m_archive, MinisignKeys::Form::prehashed))}}
                       .dump()});
  auto download = call("download_and_install", {{"rid", check_offer()}});
  EXPECT_FALSE(download.ok);
  EXPECT_NE(download.text.find("is not an https address"), std::string::npos) << download.text;
  EXPECT_TRUE(plain.paths().empty());

  // Without the test's trust anchor the host's certificate is not valid.
  m_app->stop(0);
  // Only the system's roots are trusted here, so the test CA's certificate fails.
  start({}, false);
  offer("0.4.0", m_keys.sign(m_archive, MinisignKeys::Form::prehashed));
  auto untrusted = call("check");
  EXPECT_FALSE(untrusted.ok);
  EXPECT_NE(untrusted.text.find("certificate"), std::string::npos) << untrusted.text;
  EXPECT_EQ(read_file(m_target), k_old_program);
}

// No settings come from Options, and the test expects none in the app's configuration, so every
// command gets the not-configured text.
TEST_F(Updater, WithoutSettingsEveryCommandSaysSo) {
  m_app = TestApp::start(Builder().plugin(init()),
                         context_granting(plugin_keys("updater", k_updater_commands)));
  ASSERT_FALSE(m_app->startup_error());
  for (auto command : k_updater_commands) {
    EXPECT_EQ(call(command, {{"rid", 1}}).text, "the updater is not configured") << command;
  }
}

// parse_settings must reject this pubkey, and setup's failure becomes the app's startup error
// naming pubkey.
TEST_F(Updater, BadSettingsEndStartUp) {
  Options options;
  options.settings = nlohmann::json{{"endpoints", {"https://u.example/"}}, {"pubkey", "bm9wZQ=="}};
  m_app = TestApp::start(Builder().plugin(init(std::move(options))),
                         context_granting(plugin_keys("updater", k_updater_commands)));
  ASSERT_TRUE(m_app->startup_error());
  EXPECT_NE(m_app->startup_error()->find("pubkey"), std::string::npos) << *m_app->startup_error();
  // Reset here so TearDown finds no app to stop.
  m_app.reset();
}

}  // namespace
}  // namespace sash::plugins::updater
