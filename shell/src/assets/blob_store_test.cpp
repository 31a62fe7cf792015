#include "shell/src/assets/blob_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include "sash/testing/files.h"

namespace quillmarch {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, kept (and named) when the test fails.
class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_dir = fs::temp_directory_path() /
            fmt::format("blob_store_test-{}-{}-{}", ::getpid(), info->name(), s_counter++);
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_root = m_dir / "assetstore";
  }
  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "kept test directory %s\n", m_dir.c_str());
    } else {
      fs::remove_all(m_dir);
    }
  }
  const fs::path& root() const { return m_root; }

  fs::path m_dir;
  fs::path m_root;  // the store root
  static inline int s_counter = 0;
};

using sash::testing::read_file;

sash::Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::string> part_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.find(".part") != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST(IsBlobKey, Cases) {
  struct Case {
    std::string_view text;
    bool key;
  };
  const Case cases[] = {
      {"0123456789", true},
      {"abcdefABCD", true},
      {"0123456789.abcdefabcd", true},
      {"a1b2c3d4e5.F6A7B8C9D0", true},
      {"", false},
      {"012345678", false},    // nine digits
      {"01234567890", false},  // eleven digits
      {"012345678g", false},   // one non-hex letter
      {"0123456789.", false},  // empty second part
      {".0123456789", false},  // empty first part
      {".", false},
      {"0123456789..0123456789", false},            // two dots
      {"0123456789.0123456789.0123456789", false},  // three parts
      {"0123456789.012345678", false},              // short second part
      {"012345678\xc3\xa9", false},                 // nine digits and an é: ten characters
      {"01234567\xc3\xa9", false},                  // ten bytes, nine characters
      {"0123456789.part4242-0", false},             // a temporary file name
      {"0123456789 ", false},
      {std::string_view("01234\0"
                        "6789",
                        10),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_blob_key(c.text), c.key) << '"' << c.text << '"';
  }
}

TEST(BlobPath, UsesPrefixOfFirstPartAndWholeKey) {
  const fs::path root = "/store";
  EXPECT_EQ(blob_path(root, "ABCDEF0123"), fs::path("/store/blobs/AB/ABCDEF0123"));
  EXPECT_EQ(blob_path(root, "a1b2c3d4e5.f6a7b8c9d0"),
            fs::path("/store/blobs/a1/a1b2c3d4e5.f6a7b8c9d0"));
}

TEST_F(BlobStoreTest, ExistingBlobAcceptsOnlyRegularFilesFollowingLinks) {
  const std::string missing = "0000000000", dir = "1111111111", empty = "2222222222",
                    link = "3333333333", dangling = "4444444444", link_to_dir = "5555555555";
  for (const auto& k : {dir, empty, link, dangling, link_to_dir}) {
    fs::create_directories(blob_path(root(), k).parent_path());
  }
  fs::create_directories(blob_path(root(), dir));
  std::ofstream(blob_path(root(), empty)).close();
  std::ofstream(m_dir / "target") << "x";
  fs::create_symlink(m_dir / "target", blob_path(root(), link));
  fs::create_symlink(m_dir / "nowhere", blob_path(root(), dangling));
  fs::create_symlink(blob_path(root(), dir), blob_path(root(), link_to_dir));

  EXPECT_EQ(existing_blob(root(), missing), std::nullopt);
  EXPECT_EQ(existing_blob(root(), dir), std::nullopt);
  EXPECT_EQ(existing_blob(root(), empty), blob_path(root(), empty));
  EXPECT_EQ(existing_blob(root(), link), blob_path(root(), link));
  EXPECT_EQ(existing_blob(root(), dangling), std::nullopt);
  EXPECT_EQ(existing_blob(root(), link_to_dir), std::nullopt);
}

// One test, so the sequence numbers it sees are not disturbed by other
// writes of this process (gtest runs tests of one binary in sequence).
TEST_F(BlobStoreTest, SequenceNumbersAndFailures) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto first = peek_write_sequence();
  if (first == 0) {
    // The first write of the process uses 0. Make its rename fail so its
    // temporary file shows the number.
    fs::create_directories(blob_path(root(), "9999999999") / "occupied");
    auto ec = write_blob(root(), "9999999999", bytes("a"));
    EXPECT_TRUE(ec);
    EXPECT_TRUE(fs::exists(blob_path(root(), "9999999999").parent_path() /
                           fmt::format("9999999999.part{}-0", pid)));
  }

  // A write failing at its directory step takes no number.
  const auto before = peek_write_sequence();
  const fs::path file_root = m_dir / "plain-file";
  std::ofstream(file_root) << "x";
  EXPECT_TRUE(write_blob(file_root, "0123456789", bytes("a")));
  EXPECT_EQ(peek_write_sequence(), before);

  // A rename that fails (the target is a non-empty directory) keeps the
  // complete temporary file and the task prints its line.
  const std::string key = "a1b2c3d4e5.f6a7b8c9d0";
  const auto dir = blob_path(root(), key).parent_path();
  fs::create_directories(blob_path(root(), key) / "inside");
  const auto seq = peek_write_sequence();
  ::testing::internal::CaptureStderr();
  write_blob_task(root(), key, bytes("new body"));
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, fmt::format("[assetstore] write {} failed: {}\n", key,
                             std::make_error_code(std::errc::is_a_directory).message()));
  EXPECT_EQ(read_file(dir / fmt::format("{}.part{}-{}", key, pid, seq)), "new body");
  EXPECT_TRUE(fs::is_directory(blob_path(root(), key) / "inside"));
  EXPECT_EQ(peek_write_sequence(), seq + 1);
}

TEST_F(BlobStoreTest, WriteCreatesDirectoriesAndStoresBodyExactly) {
  // Split, so the hex escape stops at 01.
  const std::string body(
      "\0\x01"
      "binary\xff",
      9);
  ASSERT_FALSE(write_blob(root(), "ABCDEF0123", bytes(body)));
  EXPECT_EQ(read_file(blob_path(root(), "ABCDEF0123")), body);
  EXPECT_TRUE(part_files(blob_path(root(), "ABCDEF0123").parent_path()).empty());

  // An empty body is a valid blob.
  ASSERT_FALSE(write_blob(root(), "abcdef0123", {}));
  EXPECT_EQ(existing_blob(root(), "abcdef0123"), blob_path(root(), "abcdef0123"));
  EXPECT_EQ(fs::file_size(blob_path(root(), "abcdef0123")), 0u);
}

TEST_F(BlobStoreTest, ConcurrentWritesOfOneKeyLeaveOneWholeBody) {
  const std::string key = "0123456789";
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  const auto seq = peek_write_sequence();
  std::thread t1([&] { EXPECT_FALSE(write_blob(root(), key, bytes(a))); });
  std::thread t2([&] { EXPECT_FALSE(write_blob(root(), key, bytes(b))); });
  t1.join();
  t2.join();
  EXPECT_EQ(peek_write_sequence(), seq + 2);  // two numbers, so two temporary names
  const auto content = read_file(blob_path(root(), key));
  EXPECT_TRUE(content == a || content == b);
  EXPECT_TRUE(part_files(blob_path(root(), key).parent_path()).empty());
}

TEST_F(BlobStoreTest, TaskPrintsNothingOnSuccess) {
  ::testing::internal::CaptureStderr();
  write_blob_task(root(), "0123456789", bytes("body"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(blob_path(root(), "0123456789")), "body");
}

}  // namespace
}  // namespace quillmarch
