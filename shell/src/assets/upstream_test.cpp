#include "shell/src/assets/asset_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include "sash/base/testing/wait.h"
#include "sash/http/testing/loopback_server.h"
#include "sash/testing/files.h"
#include "shell/src/assets/blob_store.h"

namespace quillmarch {
namespace {

namespace fs = std::filesystem;
using sash::http::testing::LoopbackServer;

std::string text(const sash::Bytes& b) { return {b.begin(), b.end()}; }

using sash::testing::read_file;
using sash::testing::wait_until;

class UpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            fmt::format("upstream_test-{}-{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    auto server = LoopbackServer::start();
    ASSERT_TRUE(server) << server.error();
    m_server = std::move(*server);
    auto store = AssetStore::open(m_dir / "assetstore", m_server->base_url(),
                                  {std::string(k_user_agent), {}}, m_runtime.blocking_pool());
    ASSERT_TRUE(store) << store.error();
    m_store = std::move(*store);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "kept test directory %s\n", m_dir.c_str());
    } else {
      fs::remove_all(m_dir);
    }
  }

  std::future<sash::Result<sash::Bytes>> start(std::string path, std::string query,
                                               std::optional<std::string> key) {
    return asio::co_spawn(m_runtime.executor(),
                          m_store->fetch(std::move(path), std::move(query), std::move(key)),
                          asio::use_future);
  }
  sash::Result<sash::Bytes> fetch(std::string path, std::string query,
                                  std::optional<std::string> key) {
    return start(std::move(path), std::move(query), std::move(key)).get();
  }
  bool stored(const std::string& key) const {
    return existing_blob(m_store->root(), key).has_value();
  }
  std::size_t blob_files() const {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(m_store->root() / "blobs")) {
      if (!e.is_directory()) ++n;
    }
    return n;
  }

  fs::path m_dir;
  sash::Runtime m_runtime{sash::Runtime::Options{2, 2}};
  std::unique_ptr<LoopbackServer> m_server;
  std::shared_ptr<AssetStore> m_store;
};

// A store that cannot make its folder says why in the system's own words,
// and keeps the errno for a caller to branch on.
TEST_F(UpstreamTest, AStoreThatCannotMakeItsFolderFailsWithTheErrno) {
  { std::ofstream(m_dir / "file") << "x"; }
  auto store = AssetStore::open(m_dir / "file" / "assetstore", m_server->base_url(),
                                {std::string(k_user_agent), {}}, m_runtime.blocking_pool());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code(), sash::ErrorCode::os);
  EXPECT_EQ(store.error().os_error(), ENOTDIR);
  EXPECT_EQ(store.error().message(), std::make_error_code(std::errc::not_a_directory).message());
}

TEST_F(UpstreamTest, StatusDecidesAndOnlySuccessIsStored) {
  struct Case {
    std::uint16_t status;
    std::string raw;    // a head no ordinary server sends
    std::string error;  // "" for success; otherwise the first placeholder
  };
  const Case cases[] = {
      {200, "", ""},
      {299, "", ""},
      {199, "HTTP/1.1 199 Whatever\r\n\r\n", "199 <unknown status code>"},
      {300, "", "300 Multiple Choices"},
      {304, "", "304 Not Modified"},
      {404, "", "404 Not Found"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = fmt::format("00000000{}{}", n / 10, n % 10);
    ++n;
    const std::string path = fmt::format("s/{}.bin", c.status);
    m_server->serve("/" + path,
                    {.status = c.status, .body = c.status == 304 ? "" : "body", .raw = c.raw});
    auto r = fetch(path, "v=" + key, key);
    const auto url = m_server->url(fmt::format("/{}?v={}", path, key));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.status << ": " << r.error();
      EXPECT_EQ(text(*r), "body");
      EXPECT_EQ(read_file(*existing_blob(m_store->root(), key)), "body");
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error().message(), fmt::format("upstream {} for {}", c.error, url));
      EXPECT_FALSE(stored(key)) << c.status;
    }
  }
}

TEST_F(UpstreamTest, UrlIsBasePathAndQueryUnchanged) {
  m_server->set_fallback({.body = "any"});
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"img/a.png", "", "/img/a.png"},
      {"img/a.png", "v=0123456789", "/img/a.png?v=0123456789"},
      {"", "", "/"},
      {"", "x=1&y=2", "/?x=1&y=2"},
      {"a b.png", "q=a b", "/a%20b.png?q=a%20b"},
      // The path is not encoded here: what the URL parser makes of it is
      // what the host gets. Escapes stay escapes, dot segments resolve, and
      // '#', '?', '\' are structure.
      {"a%20b.png", "", "/a%20b.png"},
      {"%2e%2e/x", "", "/x"},
      {"a%2541.png", "", "/a%2541.png"},
      {"%41.png", "", "/%41.png"},
      {"a#b.png", "v=0123456789", "/a"},
      {"a?b.png", "", "/a?b.png"},
      {"d\\e.png", "", "/d/e.png"},
      {"t\tn\nr\r.png", "", "/tnr.png"},
      {"end ", "", "/end"},
      {"d/\xc3\xa9.png", "q=1", "/d/%C3%A9.png?q=1"},
  };
  for (const auto& [path, query, target] : cases) {
    ASSERT_TRUE(fetch(path, query, std::nullopt)) << path;
    EXPECT_EQ(m_server->received().back().target, target) << path << "?" << query;
  }
  EXPECT_EQ(blob_files(), 0u);  // no key, nothing written
}

// The host sends a 404's head and holds its body back: the failure and the
// permit come back while the body is still held.
TEST_F(UpstreamTest, AFailureStatusEndsTheCallBeforeItsBody) {
  m_server->serve("/missing.png",
                  {.status = 404, .body = std::string(1 << 20, 'x'), .hold_body = true});
  auto call = start("missing.png", "v=0123456789", "0123456789");
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the call waited for the body";
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "upstream 404 Not Found for " + m_server->url("/missing.png?v=0123456789"));
  EXPECT_TRUE(m_server->wait_for_held(1));  // nothing was released: the body is still held
  EXPECT_EQ(m_store->download_permits().available_permits(), k_download_permits);
  EXPECT_FALSE(stored("0123456789"));
  m_server->release();
}

TEST_F(UpstreamTest, EmptyBodyIsStoredAsEmptyBlob) {
  m_server->serve("/empty", {.body = ""});
  auto r = fetch("empty", "", "abcdefabcd");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  ASSERT_TRUE(stored("abcdefabcd"));
  EXPECT_EQ(fs::file_size(*existing_blob(m_store->root(), "abcdefabcd")), 0u);
}

TEST_F(UpstreamTest, TransportFailuresAreMessagesAndStoreNothing) {
  m_server->serve("/cut", {.body = std::string(5000, 'x'), .cut_after = 1000});
  auto r = fetch("cut", "", "0123456789");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("read body " + m_server->url("/cut") + ": "))
      << r.error();
  EXPECT_FALSE(stored("0123456789"));

  // A non-2xx answer whose body breaks off is reported by its status.
  m_server->serve("/cut404", {.status = 404, .body = std::string(5000, 'x'), .cut_after = 10});
  r = fetch("cut404", "", "0123456789");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "upstream 404 Not Found for " + m_server->url("/cut404"));

  // A length libcurl would read as its first digits: the body it delimits
  // is not the asset.
  m_server->serve("/loose", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100,5000\r\n\r\n" +
                                    std::string(5000, 'x')});
  r = fetch("loose", "", "0123456789");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("read body " + m_server->url("/loose") + ": "))
      << r.error();
  EXPECT_FALSE(stored("0123456789"));

  // A redirect with nowhere to go fails by its status.
  m_server->serve("/nowhere", {.status = 302, .headers = {{"Location", ""}}, .body = "x"});
  r = fetch("nowhere", "", "0123456789");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "upstream 302 Found for " + m_server->url("/nowhere"));
  EXPECT_FALSE(stored("0123456789"));

  // Nobody listens on the server's port once it is gone.
  const auto base = m_server->base_url();
  m_server.reset();
  r = fetch("gone.png", "", "0123456789");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("fetch " + base + "/gone.png: ")) << r.error();
  EXPECT_GT(r.error().message().size(), ("fetch " + base + "/gone.png: ").size());
  EXPECT_FALSE(stored("0123456789"));
  EXPECT_EQ(m_store->download_permits().available_permits(), k_download_permits);
}

TEST_F(UpstreamTest, RedirectIsFollowedAndStored) {
  m_server->serve("/real.png", {.body = "png"});
  m_server->redirect("/moved.png", "/real.png", 301);
  auto r = fetch("moved.png", "", "a1b2c3d4e5.f6a7b8c9d0");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(*existing_blob(m_store->root(), "a1b2c3d4e5.f6a7b8c9d0")), "png");
}

TEST_F(UpstreamTest, FailedBlobWriteStillYieldsTheBody) {
  m_server->serve("/a", {.body = "body"});
  fs::create_directories(blob_path(m_store->root(), "0123456789") / "in-the-way");
  ::testing::internal::CaptureStderr();
  auto r = fetch("a", "", "0123456789");
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(text(*r), "body");
  EXPECT_TRUE(err.starts_with("[assetstore] write 0123456789 failed: ")) << err;
  EXPECT_FALSE(stored("0123456789"));
}

TEST_F(UpstreamTest, ClosedSemaphore) {
  m_store->download_permits().close();
  auto r = fetch("a", "", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "semaphore closed: semaphore closed");
  EXPECT_EQ(m_server->requests(), 0u);
}

// 24 calls hold every permit: 23 wait on a held response and one is inside
// its blob write, which blocks on a FIFO standing at its temporary name. A
// 25th call waits until that write has ended.
TEST_F(UpstreamTest, TwentyFifthCallWaitsForAPermitThroughTheBlobWrite) {
  const std::string writer_key = "feedfeedfe";
  const std::string body(1 << 20, 'w');  // far more than a pipe holds
  m_server->serve("/write", {.body = body});
  m_server->serve("/slow", {.body = "slow", .hold = true});
  m_server->serve("/next", {.body = "next"});

  const auto dir = blob_path(m_store->root(), writer_key).parent_path();
  fs::create_directories(dir);
  const auto fifo =
      dir / fmt::format("{}.part{}-{}", writer_key, ::getpid(), peek_write_sequence());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto writer = start("write", "", writer_key);
  // Opening the reading end returns once the write has opened the file, so
  // its download is complete and it holds its permit inside the write.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  std::vector<std::future<sash::Result<sash::Bytes>>> slow;
  slow.reserve(23);
  for (int i = 0; i < 23; ++i) {
    slow.push_back(start("slow", "", fmt::format("00000001{}{}", i / 10, i % 10)));
  }
  ASSERT_TRUE(m_server->wait_for_held(23));
  EXPECT_EQ(m_store->download_permits().available_permits(), 0u);

  auto next = start("next", "", std::nullopt);
  ASSERT_TRUE(wait_until([&] { return m_store->download_permits().waiting() == 1; }));
  EXPECT_EQ(m_server->requests(), 24u);  // the 25th has sent nothing
  EXPECT_EQ(next.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Let the write finish: the writer completes, and its permit goes to the 25th.
  std::string drained;
  char buf[65536];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
    drained.append(buf, static_cast<size_t>(n));
  ::close(reader);
  EXPECT_EQ(drained, body);
  auto w = writer.get();
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->size(), body.size());
  auto n = next.get();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(text(*n), "next");

  m_server->release();
  for (auto& f : slow) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(m_store->download_permits().available_permits(), k_download_permits);
}

TEST_F(UpstreamTest, AbandonedCallGivesItsPermitBackAtOnce) {
  m_server->serve("/slow", {.body = "slow", .hold = true});

  // Abandoned while waiting for the response. A cancellation is emitted on
  // the call's own strand, never beside it on another worker.
  auto strand = asio::make_strand(m_runtime.executor());
  asio::cancellation_signal signal;
  auto call = asio::co_spawn(strand, m_store->fetch("slow", "", "0123456789"),
                             asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  ASSERT_TRUE(m_server->wait_for_held(1));
  EXPECT_EQ(m_store->download_permits().available_permits(), k_download_permits - 1);
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto r = call.get();
  EXPECT_FALSE(r);
  EXPECT_EQ(m_store->download_permits().available_permits(), k_download_permits);

  // Abandoned while waiting for a permit.
  std::vector<sash::SemaphorePermit> all;
  while (auto p = m_store->download_permits().try_acquire()) all.push_back(std::move(*p));
  asio::cancellation_signal signal2;
  auto waiting = asio::co_spawn(strand, m_store->fetch("a", "", std::nullopt),
                                asio::bind_cancellation_slot(signal2.slot(), asio::use_future));
  ASSERT_TRUE(wait_until([&] { return m_store->download_permits().waiting() == 1; }));
  asio::post(strand, [&] { signal2.emit(asio::cancellation_type::terminal); });
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(m_store->download_permits().waiting(), 0u);
  all.clear();
  EXPECT_EQ(m_store->download_permits().available_permits(), k_download_permits);
  EXPECT_FALSE(stored("0123456789"));
  m_server->release();
}

// Abandoned inside its blob write (held on a FIFO at the temporary name): the
// call ends and gives its permit back at once, and the write, which still
// has the body, runs on to its end.
TEST_F(UpstreamTest, WriteRunsOnAfterTheCallIsAbandoned) {
  const std::string key = "beefbeefbe";
  const std::string body(1 << 20, 'b');  // far more than a pipe holds
  m_server->serve("/write", {.body = body});
  const auto dir = blob_path(m_store->root(), key).parent_path();
  fs::create_directories(dir);
  const auto fifo = dir / fmt::format("{}.part{}-{}", key, ::getpid(), peek_write_sequence());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // The cancellation is emitted on the call's own strand: from another
  // worker it could slip in between the call setting the write going and
  // its wait being ready to hear it, and be lost.
  auto strand = asio::make_strand(m_runtime.executor());
  asio::cancellation_signal signal;
  auto call = asio::co_spawn(strand, m_store->fetch("write", "", key),
                             asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // the write has begun
  ASSERT_GE(reader, 0);
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto r = call.get();
  EXPECT_FALSE(r);
  EXPECT_EQ(m_store->download_permits().available_permits(), k_download_permits);

  std::string drained;
  char buf[65536];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
    drained.append(buf, static_cast<size_t>(n));
  ::close(reader);
  EXPECT_EQ(drained, body);
  // The write ends by renaming its file over the target.
  EXPECT_TRUE(
      wait_until([&] { return !fs::exists(fifo) && fs::exists(blob_path(m_store->root(), key)); }));
}

}  // namespace
}  // namespace quillmarch
