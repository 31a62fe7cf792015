#include "shell/src/assets/store_walk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

namespace quillmarch {
namespace {

namespace fs = std::filesystem;

class StoreWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("store_walk_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir / "root" / "blobs");
    m_store.root = m_dir / "root";
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(m_dir);
  }

  fs::path blobs() const { return m_store.root / "blobs"; }

  void put(const std::string& rel, std::size_t size) {
    auto p = blobs() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  }

  // Every entry under blobs, directories with a trailing '/', links not followed.
  std::set<std::string> listing() const {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(blobs()); it != fs::recursive_directory_iterator(); ++it) {
      auto rel = it->path().lexically_relative(blobs()).string();
      out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
    }
    return out;
  }

  // The mixed tree most cases use: blobs in prefix directories and elsewhere,
  // temporary files, a non-key file, an empty directory and a link to a
  // directory outside that holds a key-named file of its own.
  void mixed_tree() {
    put("01/0123456789", 10);
    put("ab/ABCDEF0123", 20);                  // upper-case key
    put("01/0123456789.part4242-0", 5);        // a temporary file: never a candidate
    put("01/notes.part", 3);
    put("01/notes.txt", 7);
    put("ffffffffff", 30);                     // key directly in blobs
    put("zz/1111111111.2222222222", 40);       // two-part key, foreign prefix
    put("ab/deep/er/aaaaaaaaaa", 50);          // deeper in the tree
    put("stray.part", 2);                      // temporary file outside a prefix directory
    put(std::string("01/\xff") + ".part", 4);  // not valid text: counts as an empty name
    fs::create_directories(blobs() / "ee");    // empty prefix directory
    fs::create_directories(m_dir / "outside");
    std::ofstream(m_dir / "outside" / "bbbbbbbbbb") << "keep me";
    fs::create_directory_symlink(m_dir / "outside", blobs() / "link");
  }

  fs::path m_dir;
  AssetStore m_store;
};

TEST_F(StoreWalk, EmptyKeepDeletesEveryKeyNamedFileAndSweepsPartFiles) {
  mixed_tree();
  auto result = collect_garbage(m_store, KeepSet{});
  EXPECT_EQ(result, (GcResult{5, 10 + 20 + 30 + 40 + 50}));
  EXPECT_EQ(listing(), (std::set<std::string>{"01/", "01/notes.txt", std::string("01/\xff.part"), "ab/",
                                              "ab/deep/", "ab/deep/er/", "ee/", "zz/", "link"}));
  // The link was not entered.
  EXPECT_TRUE(fs::exists(m_dir / "outside" / "bbbbbbbbbb"));
}

TEST_F(StoreWalk, KeepHoldingEveryKeyOnlySweepsPartFiles) {
  mixed_tree();
  KeepSet keep{"0123456789", "ABCDEF0123", "ffffffffff", "1111111111.2222222222", "aaaaaaaaaa",
               "not a key"};
  EXPECT_EQ(collect_garbage(m_store, keep), (GcResult{0, 0}));
  auto left = listing();
  EXPECT_EQ(left.count("01/0123456789.part4242-0") + left.count("01/notes.part") + left.count("stray.part"), 0u);
  EXPECT_EQ(left.count("01/0123456789") + left.count("ab/ABCDEF0123") + left.count("ffffffffff") +
                left.count("zz/1111111111.2222222222") + left.count("ab/deep/er/aaaaaaaaaa"),
            5u);
}

TEST_F(StoreWalk, KeepMatchesByteForByte) {
  put("ab/ABCDEF0123", 20);
  put("ab/abcdef0123", 21);
  EXPECT_EQ(collect_garbage(m_store, KeepSet{"abcdef0123", " ABCDEF0123"}), (GcResult{1, 20}));
  EXPECT_EQ(listing(), (std::set<std::string>{"ab/", "ab/abcdef0123"}));
}

TEST_F(StoreWalk, StatsCountEveryFileAndLinkButNoDirectory) {
  mixed_tree();
  auto link_size = fs::read_symlink(blobs() / "link").native().size();
  auto stats = store_stats(m_store);
  EXPECT_EQ(stats.root, m_store.root.native());
  EXPECT_EQ(stats.blobs, 11u);
  EXPECT_EQ(stats.bytes, 10u + 20 + 5 + 3 + 7 + 30 + 40 + 50 + 2 + 4 + link_size);

  collect_garbage(m_store, KeepSet{});
  stats = store_stats(m_store);
  EXPECT_EQ(stats.blobs, 3u);  // notes.txt, the invalid name and the link
  EXPECT_EQ(stats.bytes, 7u + 4 + link_size);
}

TEST_F(StoreWalk, MissingBlobsDirectoryFindsNothing) {
  fs::remove_all(blobs());
  EXPECT_EQ(collect_garbage(m_store, KeepSet{}), (GcResult{0, 0}));
  auto stats = store_stats(m_store);
  EXPECT_EQ(stats.blobs, 0u);
  EXPECT_EQ(stats.bytes, 0u);
  EXPECT_EQ(serialize_store_stats(stats),
            R"({"root":")" + m_store.root.native() + R"(","blobs":0,"bytes":0})");
}

TEST_F(StoreWalk, BlobsAsAFileFindsNothing) {
  fs::remove_all(blobs());
  std::ofstream(blobs()) << "0123456789";
  EXPECT_EQ(collect_garbage(m_store, KeepSet{}), (GcResult{0, 0}));
  EXPECT_EQ(store_stats(m_store).blobs, 0u);
  EXPECT_TRUE(fs::is_regular_file(blobs()));
}

TEST(StoreStatsJson, EscapesTheRoot) {
  StoreStats s{std::string("/home/a\"b\\c\n\x01\x7f/\xe2\x82\xac/"), 3, 18446744073709551615u};
  EXPECT_EQ(serialize_store_stats(std::move(s)),
            "{\"root\":\"/home/a\\\"b\\\\c\\n\\u0001\x7f/\xe2\x82\xac/\","
            "\"blobs\":3,\"bytes\":18446744073709551615}");
  EXPECT_EQ(gc_result_to_json(GcResult{2, 18446744073709551615u}), "[2,18446744073709551615]");
}

TEST_F(StoreWalk, StatsRootIsLossyText) {
  m_store.root = m_dir / "r\xff\"";
  fs::create_directories(blobs());
  put("01/0123456789", 1);
  auto json = serialize_store_stats(store_stats(m_store));
  EXPECT_EQ(json, "{\"root\":\"" + m_dir.native() + "/r\xEF\xBF\xBD\\\"\",\"blobs\":1,\"bytes\":1}");
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidPart) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\xf0\x9f\x98" "b", "a\xEF\xBF\xBD" "b"},                      // truncated sequence: one mark
      {"\xe0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                     // overlong lead: two marks
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},     // surrogate
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), std::string(c.in) == c.out);
  }
}

}  // namespace
}  // namespace quillmarch
