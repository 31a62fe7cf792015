/*
 * Tests the embedded-file provider and its build-time generator. A synthetic client tree is
 * written once per suite, built into an in-memory table and wrapped in a provider. Those tests
 * check its lookups, listing order, brotli headers, script hashes, route fallbacks and concurrent
 * use. Further tests run the generator on small hand-made directories to check for the same output
 * from the same input and for rejected file names. The last test checks the table linked into the
 * program against the configured client directory.
 */
#include "shell/config/embedded_client_files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/tools/client_tree.h"
#include "shell/tools/embed_gen.h"

namespace quillmarch {
namespace {

namespace fs = std::filesystem;
using embed::ContentProfile;

// A fresh directory per use; kept (and named) when the test failed.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "embedded-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so the path is read back from
    // pattern only after it succeeds.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~TempDir() {
    // current_test_info is null when no test is running, as in TearDownTestSuite, so the suite's
    // shared directory is removed there even after a failed test.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test && test->result()->Failed()) {
      std::fprintf(stderr, "kept test directory %s\n", m_path.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(m_path, ec);  // best effort: a left-over temp dir is harmless
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

sash::Bytes read_bytes(const fs::path& path) {
  // A file that cannot be opened gives an empty buffer, not an error, so a missing file shows up
  // as a content mismatch.
  std::ifstream in(path, std::ios::binary);
  return sash::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& path, std::string_view text) {
  // Missing parent directories are created first, so a nested path such as a/b/app.js is written
  // in one call.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// SHA-256 through OpenSSL's digest interface and a Base64 written here, apart
// from the generator's own code.
std::string expected_csp_hash(const sash::Bytes& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr), 1);
  static constexpr char k_alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Each three digest bytes become four characters. SHA-256 gives 32 bytes: ten full groups make
  // 40 characters, and the last two bytes make three more plus one '='. With the "'sha256-" prefix
  // and the closing quote the text is 8 + 44 + 1 = 53 characters long.
  for (unsigned int i = 0; i < length; i += 3) {
    unsigned int chunk = static_cast<unsigned int>(digest[i]) << 16;
    if (i + 1 < length) chunk |= static_cast<unsigned int>(digest[i + 1]) << 8;
    if (i + 2 < length) chunk |= digest[i + 2];
    b64.push_back(k_alphabet[(chunk >> 18) & 63]);
    b64.push_back(k_alphabet[(chunk >> 12) & 63]);
    // For the last group, at i = 30, byte 31 exists but byte 32 does not, so the third character
    // is real and the fourth is '='.
    b64.push_back(i + 1 < length ? k_alphabet[(chunk >> 6) & 63] : '=');
    b64.push_back(i + 2 < length ? k_alphabet[chunk & 63] : '=');
  }
  return "'sha256-" + b64 + "'";
}

// The provider over the generator's in-memory result; owns the tables it views.
struct InMemoryTable {
  embed::EmbeddedTable table;
  std::vector<EmbeddedClientFiles::FileMap::Slot> slots;
  std::vector<sash::CspHash> hashes;
  std::unique_ptr<EmbeddedClientFiles> files;

  // table is declared first, so it is built before the spans into its blob are taken. The map is
  // made only after the loop, once slots holds every entry.
  explicit InMemoryTable(embed::EmbeddedTable t) : table(std::move(t)) {
    for (const auto& s : table.slots) {
      slots.push_back(
          {s.key, EmbeddedFile{std::span(table.blob).subspan(s.offset, s.stream_size), s.size}});
    }
    // Each generated hash text is tagged as a script hash, the kind the tests compare against.
    for (const auto& h : table.script_hashes) hashes.push_back({sash::CspHashKind::script, h});
    files = std::make_unique<EmbeddedClientFiles>(
        EmbeddedClientFiles::FileMap(table.hash_key, table.displacements, slots), hashes,
        EmbeddedClientFiles::PageHashMap(table.hash_key, {}, {}));
  }
};

// The full client layout with small contents, generated once for the suite
// and only read by its tests.
class SyntheticClient : public ::testing::Test {
 protected:
  // This runs once for all tests of the suite. A failed ASSERT here returns early and leaves
  // s_table null, which SetUp then reports in each test.
  static void SetUpTestSuite() {
    s_dir = new TempDir();
    auto written = embed::write_client_tree(s_dir->path(), ContentProfile::small);
    ASSERT_TRUE(written) << written.error();
    auto table = embed::build_embedded_table(s_dir->path(), 4);
    ASSERT_TRUE(table) << table.error();
    s_table = new InMemoryTable(std::move(*table));
  }
  static void TearDownTestSuite() {
    // Deleting null is harmless, so teardown also works when setup stopped early.
    delete s_table;
    delete s_dir;
    s_table = nullptr;
    s_dir = nullptr;
  }
  void SetUp() override { ASSERT_NE(s_table, nullptr); }
  const EmbeddedClientFiles& files() const { return *s_table->files; }
  static inline TempDir* s_dir = nullptr;
  static inline InMemoryTable* s_table = nullptr;
};

TEST_F(SyntheticClient, TableHasOneSlotPerFileAndOnePairPerFiveSlots) {
  // 894 slots in groups of five give (894 + 4) / 5 = 179 displacements.
  EXPECT_EQ(embed::client_layout().size(), 894u);
  EXPECT_EQ(files().files().size(), 894u);
  EXPECT_EQ(files().files().displacements().size(), 179u);
  EXPECT_EQ(files().page_hashes().size(), 0u);
  EXPECT_TRUE(files().page_hashes().displacements().empty());
  EXPECT_EQ(files().page_hashes().hash_key(), files().files().hash_key());
}

TEST_F(SyntheticClient, EveryKeyStandsAtItsSlotAndDecodesToTheOriginalBytes) {
  const auto slots = files().files().slots();
  for (const auto& relative : embed::client_layout()) {
    // Each key is the layout path with a leading slash. Its bytes must match both the generator's
    // content function and the file written to disk.
    const std::string key = "/" + relative;
    auto index = files().files().slot_index(key);
    ASSERT_TRUE(index) << key;
    EXPECT_EQ(slots[*index].key, key);
    auto bytes = files().get(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, embed::synthetic_content(relative, ContentProfile::small)) << key;
    EXPECT_EQ(*bytes, read_bytes(s_dir->path() / relative)) << key;
  }
}

TEST_F(SyntheticClient, EveryStreamIsOneBrotliStreamWithA22BitWindow) {
  std::size_t listed = 0;
  files().for_each([&](std::string_view key, std::span<const std::uint8_t> stored) {
    // listed counts the calls, so the callback must arrive in slots() order. The pointer
    // comparison shows it gets the stored stream itself, not a copy.
    const auto& slot = files().files().slots()[listed++];
    EXPECT_EQ(key, slot.key);
    EXPECT_EQ(stored.data(), slot.value.stream.data());
    EXPECT_EQ(stored.size(), slot.value.stream.size());
    // WBITS in the first bits: 1, then 3 bits = 22 - 17, least significant bit first.
    ASSERT_FALSE(stored.empty());
    // Bit 0 is 1 and bits 1 to 3 hold 22 - 17 = 5, binary 101, so the low nibble is 1 + (5 << 1) =
    // 11, that is 0x0b.
    EXPECT_EQ(stored[0] & 0x0f, 0x0b) << key;
  });
  EXPECT_EQ(listed, 894u);
}

TEST_F(SyntheticClient, ScriptHashesAreTheDigestsOfTheJsFilesInWalkOrder) {
  auto hashes = files().script_hashes();
  ASSERT_EQ(hashes.size(), 57u);
  std::vector<std::string> chunks;
  for (const auto& p : embed::client_layout()) {
    if (p.starts_with("_next/static/chunks/") && p.ends_with(".js")) chunks.push_back(p);
  }
  std::sort(chunks.begin(), chunks.end());
  // The order checked is the transcoder script, then the chunk scripts sorted by path, then the
  // two manifests. The total must reach 57, so the layout holds 54 chunk scripts.
  std::vector<std::string> expected_order{"basis/basis_transcoder.js"};
  expected_order.insert(expected_order.end(), chunks.begin(), chunks.end());
  expected_order.push_back("_next/static/U2h7Rl1eK6fY--brmIvsx/_buildManifest.js");
  expected_order.push_back("_next/static/U2h7Rl1eK6fY--brmIvsx/_ssgManifest.js");
  ASSERT_EQ(expected_order.size(), 57u);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ(hashes[i].kind, sash::CspHashKind::script);
    EXPECT_EQ(hashes[i].text.size(), 53u);
    EXPECT_TRUE(hashes[i].text.starts_with("'sha256-") && hashes[i].text.ends_with("='"));
    EXPECT_EQ(hashes[i].text, expected_csp_hash(read_bytes(s_dir->path() / expected_order[i])))
        << expected_order[i];
  }
}

TEST_F(SyntheticClient, WorkerSourceIsAKeyWithoutAHash) {
  const std::string key = "/_next/static/media/SimWorker.6f1ef479.ts";
  auto bytes = files().get(key);
  ASSERT_TRUE(bytes);
  // The digest is made the same way as the script hashes, so any match would mean the .ts file was
  // hashed as a script.
  auto digest = expected_csp_hash(*bytes);
  for (const auto& h : files().script_hashes()) EXPECT_NE(h.text, digest);
}

TEST_F(SyntheticClient, LookupIsExactAndTheRouteFallbacksReachPages) {
  // get takes keys exactly as stored: case, the leading slash and a trailing slash all matter, and
  // the empty key finds nothing.
  for (std::string_view absent : {"/INDEX.html", "/Index.html", "index.html", "/play", "/play/",
                                  "/index.html/", "/maps/classic", ""}) {
    EXPECT_FALSE(files().get(absent)) << absent;
  }
  EXPECT_TRUE(files().get("/index.html"));

  struct Case {
    std::string_view path;
    std::string_view key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/play", "/play.html"},
      {"/map-editor", "/map-editor.html"},
      {"/play.html", "/play.html"},
      {"/_next/static/media/SimWorker.6f1ef479.ts", "/_next/static/media/SimWorker.6f1ef479.ts"},
      {"/no/such/page", "/index.html"},
      {"/INDEX.html", "/index.html"},
  };
  // resolve_app_asset maps "" and "/" to the index, adds .html to a bare page name and keeps exact
  // keys. Anything unknown, including a name in the wrong case, goes to /index.html. The served
  // bytes must equal a direct lookup of the chosen key.
  for (const auto& c : cases) {
    auto served = sash::resolve_app_asset(files(), c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->bytes, *files().get(c.key)) << c.path;
  }
  EXPECT_EQ(sash::resolve_app_asset(files(), "/play")->mime_type, "text/html");
}

TEST_F(SyntheticClient, EveryPageGetsAllScriptHashesAndNoneOfItsOwn) {
  EXPECT_FALSE(files().page_hashes().slot_index("/index.html"));  // empty: nothing is hashed
  auto scripts = files().script_hashes();
  // An unknown page gets the same list as a known one, because its own part is empty and only the
  // script hashes remain.
  for (std::string_view page : {"/index.html", "/play.html", "/tools.html", "/no-such-page.html"}) {
    auto hashes = files().page_hashes(page);
    ASSERT_EQ(hashes.size(), scripts.size()) << page;
    for (std::size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(hashes[i].text, scripts[i].text);
  }
}

TEST_F(SyntheticClient, ConcurrentLookupsEachGetTheirOwnBuffer) {
  auto layout = embed::client_layout();
  std::vector<std::thread> threads;
  threads.reserve(4);
  // Each thread counts into its own element, so no two threads write the same counter.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Starting at t with step 2, threads 0 and 2 both walk the even indices and threads 1 and 3
      // the odd ones, so every file is decoded by two threads.
      for (std::size_t i = static_cast<std::size_t>(t); i < layout.size(); i += 2) {
        auto bytes = files().get("/" + layout[i]);
        if (!bytes || *bytes != embed::synthetic_content(layout[i], ContentProfile::small))
          ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(EmbedGenerator, SameInputGivesTheSameSources) {
  TempDir client, out_a, out_b;
  write_text(client.path() / "index.html", "<!doctype html><p>start</p>");
  write_text(client.path() / "a/b/app.js", "console.log(1)");
  write_text(client.path() / "Zeta.json", "{}");
  write_text(client.path() / "empty.txt", "");
  // The table is built with the second argument 3 and then 1. The generated stream file and C++
  // source must be byte-for-byte equal.
  auto a = embed::build_embedded_table(client.path(), 3);
  auto b = embed::build_embedded_table(client.path(), 1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(embed::write_generated_sources(*a, out_a.path()));
  ASSERT_TRUE(embed::write_generated_sources(*b, out_b.path()));
  EXPECT_EQ(read_bytes(out_a.path() / "embedded_client_streams.bin"),
            read_bytes(out_b.path() / "embedded_client_streams.bin"));
  EXPECT_EQ(read_bytes(out_a.path() / "embedded_client_table.cpp"),
            read_bytes(out_b.path() / "embedded_client_table.cpp"));
  EXPECT_FALSE(read_bytes(out_a.path() / "embedded_client_streams.S").empty());
  // An empty file is a stream too and decodes to nothing.
  InMemoryTable table(std::move(*a));
  auto empty = table.files->get("/empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(table.files->get("/a/b/app.js"), read_bytes(client.path() / "a/b/app.js"));
}

TEST(EmbedGenerator, UnusableClientDirectoriesStopTheBuildWithAClearMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative paths to create ("dir/" makes a directory)
    bool create_dir;
    std::string expected;  // part of the message
  } cases[] = {
      {"missing", {}, false, "QUILLMARCH_CLIENT_DIR"},
      {"empty", {"only-a-dir/"}, true, "QUILLMARCH_CLIENT_DIR"},
      {"space", {"index.html", "img/my picture.png"}, true, "img/my picture.png"},
      {"non-ascii", {"caf\xc3\xa9.js"}, true, "caf\xc3\xa9.js"},
      {"plus", {"a+b.css"}, true, "a+b.css"},
      {"bad directory", {"we ird/x.js"}, true, "we ird/x.js"},
  };
  for (const auto& c : cases) {
    // Each case gets its own TempDir, and only the client subdirectory is created. In the
    // "missing" case the generator is therefore given a path that does not exist.
    TempDir tmp;
    auto dir = tmp.path() / "client";
    if (c.create_dir) fs::create_directories(dir);
    for (const auto& f : c.files) {
      if (f.ends_with('/')) {
        fs::create_directories(dir / f);
      } else {
        write_text(dir / f, "x");
      }
    }
    auto table = embed::build_embedded_table(dir, 1);
    ASSERT_FALSE(table) << c.name;
    // Only part of the message is checked. For a missing directory, or one without files, it is
    // the environment variable's name. For a rejected name it is the offending relative path.
    EXPECT_NE(table.error().message().find(c.expected), std::string::npos)
        << c.name << ": " << table.error();
  }
}

TEST(EmbedGenerator, KeysUseTheFullAlphabetAndSlashSeparators) {
  TempDir client;
  write_text(client.path() / "maps/classic/x-1_y.Z@2x.webp", "pic");
  auto files = embed::list_client_files(client.path());
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 1u);
  // The key keeps the name's case and its '-', '_', '.' and '@'. It joins directories with '/'
  // after a leading '/'.
  EXPECT_EQ((*files)[0].key, "/maps/classic/x-1_y.Z@2x.webp");
}

// The table generated from the configured client directory and linked into
// the program: every file there is served with its bytes, nothing else is a key.
TEST(LinkedTable, ServesEveryFileOfTheClientDirectory) {
  // QUILLMARCH_TEST_CLIENT_DIR names the directory walked here, which the linked table must match
  // file for file.
  const fs::path dir = QUILLMARCH_TEST_CLIENT_DIR;
  auto linked = embedded_client_files();
  std::size_t count = 0, scripts = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Only regular files count; directories add no key.
    if (!entry.is_regular_file()) continue;
    ++count;
    std::string key = "/";
    key += entry.path().lexically_relative(dir).generic_string();
    auto bytes = linked.get(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, read_bytes(entry.path())) << key;
    // Every .js file must have its digest somewhere among the script hashes; their order is not
    // checked here.
    if (key.ends_with(".js")) {
      ++scripts;
      auto expected = expected_csp_hash(*bytes);
      auto h = linked.script_hashes();
      EXPECT_TRUE(std::any_of(h.begin(), h.end(), [&](const auto& x) {
        return x.text == expected;
      })) << key;
    }
  }
  // These counts rule out extra keys or hashes beyond the files found. They also expect (count +
  // 4) / 5 displacements, for example 179 for 894 files.
  EXPECT_EQ(linked.files().size(), count);
  EXPECT_EQ(linked.script_hashes().size(), scripts);
  EXPECT_EQ(linked.files().displacements().size(), (count + 4) / 5);
  EXPECT_TRUE(linked.page_hashes().slots().empty());
  EXPECT_EQ(sash::resolve_app_asset(linked, "")->key, "/index.html");
}

}  // namespace
}  // namespace quillmarch
