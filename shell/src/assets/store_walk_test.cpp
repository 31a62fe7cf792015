#include "shell/src/assets/store_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillmarch {
namespace {

namespace fs = std::filesystem;

// A candidate's path, joined from its directories.
fs::path candidate_path(const GcCandidates& candidates, std::size_t i) {
  fs::path path = candidates.name_of(i);
  for (std::uint32_t d = candidates.directory_of(i); d != GcCandidates::k_no_parent;
       d = candidates.parent_of(d)) {
    path = candidates.directory_name(d) / path;
  }
  return path;
}

class StoreWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("store_walk_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir / "root" / "blobs");
    m_root = m_dir / "root";
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(m_dir);
  }

  fs::path blobs() const { return m_root / "blobs"; }

  void put(const std::string& rel, std::size_t size) {
    auto p = blobs() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  }

  // Every entry under blobs, directories with a trailing '/', links not followed.
  std::set<std::string> listing() const {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(blobs());
         it != fs::recursive_directory_iterator(); ++it) {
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
    put("ab/ABCDEF0123", 20);            // upper-case key
    put("01/0123456789.part4242-0", 5);  // a temporary file: never a candidate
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

  // What a collection over a generated tree must answer and leave behind.
  struct Expectation {
    KeepSet keep;
    std::set<std::string> left;
    GcResult result;
  };

  // Puts a file named by the i-th generated key under `dir` (empty or ending
  // in '/'): a kept one must stay, any other must go.
  void put_key(Expectation& e, const std::string& dir, unsigned i, std::size_t size, bool kept) {
    char key[11];
    std::snprintf(key, sizeof key, "%010x", i * 2654435761u);
    const std::string rel = dir + key;
    put(rel, size);
    if (kept) {
      e.keep.insert(key);
      e.left.insert(rel);
    } else {
      e.result.removed += 1;
      e.result.freed += size;
    }
  }

  fs::path m_dir;
  fs::path m_root;  // the store root
};

TEST_F(StoreWalk, EmptyKeepDeletesEveryKeyNamedFileAndSweepsPartFiles) {
  mixed_tree();
  auto result = collect_garbage(m_root, KeepSet{});
  EXPECT_EQ(result, (GcResult{5, 10 + 20 + 30 + 40 + 50}));
  EXPECT_EQ(listing(),
            (std::set<std::string>{"01/", "01/notes.txt", std::string("01/\xff.part"), "ab/",
                                   "ab/deep/", "ab/deep/er/", "ee/", "zz/", "link"}));
  // The link was not entered.
  EXPECT_TRUE(fs::exists(m_dir / "outside" / "bbbbbbbbbb"));
}

TEST_F(StoreWalk, KeepHoldingEveryKeyOnlySweepsPartFiles) {
  mixed_tree();
  KeepSet keep{"0123456789", "ABCDEF0123", "ffffffffff", "1111111111.2222222222",
               "aaaaaaaaaa", "not a key"};
  EXPECT_EQ(collect_garbage(m_root, keep), (GcResult{0, 0}));
  auto left = listing();
  EXPECT_EQ(left.count("01/0123456789.part4242-0") + left.count("01/notes.part") +
                left.count("stray.part"),
            0u);
  EXPECT_EQ(left.count("01/0123456789") + left.count("ab/ABCDEF0123") + left.count("ffffffffff") +
                left.count("zz/1111111111.2222222222") + left.count("ab/deep/er/aaaaaaaaaa"),
            5u);
}

TEST_F(StoreWalk, KeepMatchesByteForByte) {
  put("ab/ABCDEF0123", 20);
  put("ab/abcdef0123", 21);
  EXPECT_EQ(collect_garbage(m_root, KeepSet{"abcdef0123", " ABCDEF0123"}), (GcResult{1, 20}));
  EXPECT_EQ(listing(), (std::set<std::string>{"ab/", "ab/abcdef0123"}));
}

TEST_F(StoreWalk, StatsCountEveryFileAndLinkButNoDirectory) {
  mixed_tree();
  auto link_size = fs::read_symlink(blobs() / "link").native().size();
  auto stats = store_stats(m_root);
  EXPECT_EQ(stats.root, m_root.native());
  EXPECT_EQ(stats.blobs, 11u);
  EXPECT_EQ(stats.bytes, 10u + 20 + 5 + 3 + 7 + 30 + 40 + 50 + 2 + 4 + link_size);

  collect_garbage(m_root, KeepSet{});
  stats = store_stats(m_root);
  EXPECT_EQ(stats.blobs, 3u);  // notes.txt, the invalid name and the link
  EXPECT_EQ(stats.bytes, 7u + 4 + link_size);
}

TEST_F(StoreWalk, MissingBlobsDirectoryFindsNothing) {
  fs::remove_all(blobs());
  EXPECT_EQ(collect_garbage(m_root, KeepSet{}), (GcResult{0, 0}));
  auto stats = store_stats(m_root);
  EXPECT_EQ(stats.blobs, 0u);
  EXPECT_EQ(stats.bytes, 0u);
  EXPECT_EQ(serialize_store_stats(stats),
            R"({"root":")" + m_root.native() + R"(","blobs":0,"bytes":0})");
}

TEST_F(StoreWalk, BlobsAsAFileFindsNothing) {
  fs::remove_all(blobs());
  std::ofstream(blobs()) << "0123456789";
  EXPECT_EQ(collect_garbage(m_root, KeepSet{}), (GcResult{0, 0}));
  EXPECT_EQ(store_stats(m_root).blobs, 0u);
  EXPECT_TRUE(fs::is_regular_file(blobs()));
}

TEST_F(StoreWalk, CandidatesCarryPathsAndListedSizesAndDeleteNothing) {
  mixed_tree();
  fs::create_directories(m_dir / "second");
  std::ofstream(m_dir / "second" / "2222222222") << "abc";
  GcCandidates candidates;
  collect_gc_candidates(blobs(), KeepSet{"ffffffffff"}, candidates);
  collect_gc_candidates(m_dir / "second", KeepSet{}, candidates);  // appends

  ASSERT_EQ(candidates.size(), 5u);
  using Listed = std::set<std::pair<std::string, std::uint64_t>>;
  Listed got;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    got.emplace(candidate_path(candidates, i).lexically_relative(m_dir).string(),
                candidates.size_of(i));
    EXPECT_TRUE(fs::exists(candidate_path(candidates, i))) << candidate_path(candidates, i);
  }
  EXPECT_EQ(got, (Listed{{"root/blobs/01/0123456789", 10},
                         {"root/blobs/ab/ABCDEF0123", 20},
                         {"root/blobs/zz/1111111111.2222222222", 40},
                         {"root/blobs/ab/deep/er/aaaaaaaaaa", 50},
                         {"second/2222222222", 3}}));
  EXPECT_EQ(candidate_path(candidates, 4), m_dir / "second" / "2222222222");
}

// Far more entries than one read of a listing returns, with directories among
// them: the walk leaves half-read listings and resumes them, and sibling
// directories reuse the buffers of their depth.
TEST_F(StoreWalk, WideDirectoryWithDirectoriesAmongItsEntries) {
  Expectation e;
  e.left.insert("wide/");
  std::uint64_t files = 0, bytes = 0;
  auto counted = [&](std::size_t size) {
    files += 1;
    bytes += size;
  };
  for (unsigned i = 0; i < 3000; ++i) {
    put_key(e, "wide/", i, i % 50, i % 7 == 0);
    counted(i % 50);
    if (i % 100 == 0) {
      const std::string sub = "wide/sub" + std::to_string(i) + "/";
      put(sub + "ffffffffff", 1);
      e.result.removed += 1;
      e.result.freed += 1;
      put(sub + std::string(250, 'n') + ".part", 2);  // longest names: swept
      put(sub + std::string(255, 'k'), 3);            // kept: not a key
      for (std::size_t size : {1, 2, 3}) counted(size);
      e.left.insert(sub);
      e.left.insert(sub + std::string(255, 'k'));
    }
  }
  auto stats = store_stats(m_root);
  EXPECT_EQ(stats.blobs, files);
  EXPECT_EQ(stats.bytes, bytes);
  EXPECT_EQ(collect_garbage(m_root, e.keep), e.result);
  EXPECT_EQ(listing(), e.left);
}

// Collections large enough to share their deletions among threads: every
// candidate goes exactly once, whichever thread's share its directory
// falls in, however unevenly the candidates spread over the directories.
TEST_F(StoreWalk, LargeCollectionsDeleteEveryCandidateOnce) {
  struct Layout {
    const char* name;
    unsigned directories;  // prefix directories, with nested ones under some
    unsigned files;        // key-named files, spread over them round robin
    unsigned crowded;      // and this many more into the first one
  };
  for (const Layout& layout : {Layout{"even", 256, 6000, 0}, Layout{"one crowded", 4, 300, 6000}}) {
    SCOPED_TRACE(layout.name);
    fs::remove_all(blobs());
    fs::create_directories(blobs());
    Expectation e;
    std::vector<std::string> dirs;
    for (unsigned d = 0; d < layout.directories; ++d) {
      char prefix[16];
      std::snprintf(prefix, sizeof prefix, "%02x/", d);
      dirs.emplace_back(prefix);
      e.left.insert(prefix);
      if (d % 3 == 0) {
        dirs.push_back(std::string(prefix) + "n/");
        e.left.insert(dirs.back());
      }
    }
    auto add = [&](const std::string& dir, unsigned i) { put_key(e, dir, i, i % 17, i % 5 == 0); };
    for (unsigned i = 0; i < layout.files; ++i) add(dirs[i % dirs.size()], i);
    for (unsigned i = 0; i < layout.crowded; ++i) add(dirs[0], layout.files + i);

    EXPECT_EQ(collect_garbage(m_root, e.keep), e.result);
    EXPECT_EQ(listing(), e.left);
  }
}

// Owns the descriptors of a directory chain built one level at a time.
struct DirChainFds {
  std::vector<int> fds;
  ~DirChainFds() {
    for (int fd : fds) ::close(fd);
  }
  int back() const { return fds.back(); }
};

void put_at(int dir_fd, const char* name, std::size_t size) {
  int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << name;
  std::string data(size, 'x');
  EXPECT_EQ(::write(fd, data.data(), size), static_cast<ssize_t>(size));
  ::close(fd);
}

// Deeper than one path the system takes: every deletion has to go relative
// to an open directory, as no full path reaches the deep files.
TEST_F(StoreWalk, TreeDeeperThanTheLongestPath) {
  const std::string level(200, 'd');
  constexpr int k_levels = 40;  // 40 * 201 bytes, twice PATH_MAX
  DirChainFds chain;
  chain.fds.push_back(::open(blobs().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(chain.back(), 0);
  for (int i = 0; i < k_levels; ++i) {
    ASSERT_EQ(::mkdirat(chain.back(), level.c_str(), 0755), 0) << i;
    chain.fds.push_back(::openat(chain.back(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(chain.back(), 0) << i;
    if (i == k_levels / 2) put_at(chain.back(), "aaaaaaaaaa", 2);
  }
  put_at(chain.back(), "0123456789", 3);
  put_at(chain.back(), "0123456789.part7-1", 4);
  put_at(chain.back(), "notes.txt", 5);

  auto stats = store_stats(m_root);
  EXPECT_EQ(stats.blobs, 4u);
  EXPECT_EQ(stats.bytes, 2u + 3 + 4 + 5);
  EXPECT_EQ(collect_garbage(m_root, KeepSet{}), (GcResult{2, 2 + 3}));
  stats = store_stats(m_root);
  EXPECT_EQ(stats.blobs, 1u);
  EXPECT_EQ(stats.bytes, 5u);
  struct stat st;
  EXPECT_EQ(::fstatat(chain.back(), "notes.txt", &st, AT_SYMLINK_NOFOLLOW), 0);

  // Take the chain down from below; no path reaches it from above.
  (void)::unlinkat(chain.back(), "notes.txt", 0);
  for (int i = k_levels; i > 0; --i) {
    ::close(chain.fds[i]);
    chain.fds.pop_back();
    EXPECT_EQ(::unlinkat(chain.back(), level.c_str(), AT_REMOVEDIR), 0) << i;
  }
}

TEST(StoreStatsJson, EscapesTheRoot) {
  StoreStats s{std::string("/home/a\"b\\c\n\x01\x7f/\xe2\x82\xac/"), 3, 18446744073709551615u};
  EXPECT_EQ(serialize_store_stats(s),
            "{\"root\":\"/home/a\\\"b\\\\c\\n\\u0001\x7f/\xe2\x82\xac/\","
            "\"blobs\":3,\"bytes\":18446744073709551615}");
  EXPECT_EQ(gc_result_to_json(GcResult{2, 18446744073709551615u}), "[2,18446744073709551615]");
}

TEST_F(StoreWalk, StatsRootIsLossyText) {
  m_root = m_dir / "r\xff\"";
  fs::create_directories(blobs());
  put("01/0123456789", 1);
  auto json = serialize_store_stats(store_stats(m_root));
  EXPECT_EQ(json,
            "{\"root\":\"" + m_dir.native() + "/r\xEF\xBF\xBD\\\"\",\"blobs\":1,\"bytes\":1}");
}

}  // namespace
}  // namespace quillmarch
