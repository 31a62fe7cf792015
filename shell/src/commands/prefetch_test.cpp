/*
 * Tests for the asset prefetch commands, driven through a test app whose store downloads from a
 * TestUpstream that can hold requests open. Each test starts runs with asset_prefetch_start, which
 * answers at once, then waits for final events and reads asset_prefetch_progress into a
 * ProgressSnapshot. The checks cover counters, the events the backend emitted, the requests the
 * upstream received, and the blobs left in the store. The fixture gives each test a fresh
 * directory and app. Tests that hold the upstream rely on release() to let lanes finish.
 */
#include "shell/src/assets/prefetch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include "sash/base/testing/wait.h"
#include "sash/http/testing/loopback_server.h"
#include "sash/testing/files.h"
#include "shell/src/assets/blob_store.h"
#include "shell/src/commands/testing/test_upstream.h"

namespace quillmarch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestUpstream;

// Ten hex digits, zero padded, so every test number maps to a distinct key in the store's key
// form; for example, key_of(26) is "000000001a".
std::string key_of(unsigned n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%010x", n);
  return buf;
}

using sash::testing::read_file;
using sash::testing::wait_until;

// settle_lanes defaults an absent count to 6, raises 0 to 1 and clamps anything above 24 to 24,
// including the largest uint64.
TEST(SettleLanes, DefaultsClampsAndRaisesZero) {
  struct Case {
    std::optional<std::uint64_t> asked;
    std::uint64_t settled;
  };
  const Case cases[] = {{std::nullopt, 6},          {0, 1}, {1, 1}, {23, 23}, {24, 24}, {25, 24},
                        {18446744073709551615u, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked ? std::to_string(*c.asked) : "absent");
    EXPECT_EQ(settle_lanes(c.asked), c.settled);
  }
}

class Prefetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep concurrent processes and tests apart. remove_all clears a
    // directory left behind by an earlier failed run, since TearDown keeps it on failure.
    m_dir = fs::temp_directory_path() /
            ("prefetch_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    m_app = testing::start_store_app(m_dir / "store", m_upstream.base());
    ASSERT_FALSE(m_app->startup_error()) << *m_app->startup_error();
    m_store = m_app->handle().state<AssetStore>();
  }
  void TearDown() override {
    // Released first so that any requests still held can complete before the app is stopped.
    m_upstream.release();
    m_app->stop();
    // Kept on failure so the store can be inspected.
    if (!HasFailure()) fs::remove_all(m_dir);
  }

  // Entries first..first+n-1, each served with a body of `size` bytes and declared as such.
  json entries(unsigned first, unsigned n, std::size_t size = 16) {
    json list = json::array();
    for (unsigned i = first; i < first + n; ++i) {
      auto path = "a/" + std::to_string(i) + ".bin";
      // Bodies cycle through 'a'..'z' by entry number, so entry 27 is served as all 'b'.
      m_upstream.set(path, std::string(size, static_cast<char>('a' + i % 26)));
      // An entry is a three-element array of path, key and declared size; here the declared size
      // matches the served body.
      list.push_back({path, key_of(i), size});
    }
    return list;
  }

  // Writes straight to the key's blob path, so a run finds the entry already stored and makes no
  // request for it.
  void store_blob(unsigned n, const std::string& body) {
    auto p = blob_path(m_store->root(), key_of(n));
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
  }

  sash::testing::TestApp::Answer start(const json& args) {
    return m_app->invoke("asset_prefetch_start", args);
  }

  // Starts and waits for the run's final event; answers the final snapshot.
  ProgressSnapshot run(const json& args) {
    // Counting the final events first lets run() be called several times in one test, each call
    // waiting for exactly one more.
    auto before = testing::final_events(m_app->backend());
    auto answer = start(args);
    EXPECT_TRUE(answer.ok) << answer.text;
    // The start command answers null at once, and the run continues in the background.
    EXPECT_EQ(answer.text, "null");
    EXPECT_TRUE(testing::wait_final_events(m_app->backend(), before + 1));
    return progress();
  }

  // at() throws if the answer lacks a field, so any renamed key fails the test.
  ProgressSnapshot progress() {
    auto a = m_app->invoke("asset_prefetch_progress");
    EXPECT_TRUE(a.ok) << a.text;
    auto j = json::parse(a.text);
    ProgressSnapshot s;
    s.running = j.at("running");
    s.total = j.at("total");
    s.done = j.at("done");
    s.failed = j.at("failed");
    s.bytes = j.at("bytes");
    s.bytes_total = j.at("bytesTotal");
    s.bytes_done = j.at("bytesDone");
    s.head = j.at("head");
    s.head_done = j.at("headDone");
    return s;
  }

  fs::path m_dir;
  TestUpstream m_upstream;
  std::unique_ptr<sash::testing::TestApp> m_app;
  std::shared_ptr<AssetStore> m_store;
};

// An entry's path goes into the URL as the client wrote it: it was never
// decoded, so it is not encoded either. The host below keeps the raw target.
TEST(PrefetchPath, EntryPathReachesTheHostAsGiven) {
  struct Case {
    const char* path;
    const char* served;  // the target's path part the host answers
  };
  const Case cases[] = {
      {"a%20b.png", "/a%20b.png"},
      {"%2e%2e/x", "/x"},  // the URL parser resolves the encoded dot segment
      {"a%2541.png", "/a%2541.png"},
  };
  testing::ScratchDir dir("prefetch_path_test");
  auto host = sash::http::testing::LoopbackServer::start();
  ASSERT_TRUE(host) << host.error();
  auto app = testing::start_store_app(dir.path() / "store", (*host)->base_url());
  ASSERT_FALSE(app->startup_error()) << *app->startup_error();
  json list = json::array();
  std::vector<std::string> targets;
  for (unsigned i = 0; i < std::size(cases); ++i) {
    (*host)->serve(cases[i].served, {.body = "body"});
    list.push_back({cases[i].path, key_of(i), 4});
    // Expected target: the served path followed by the entry's key as "v".
    targets.push_back(std::string(cases[i].served) + "?v=" + key_of(i));
  }
  json args = {{"entries", list}, {"lanes", 1}};
  auto answer = app->invoke("asset_prefetch_start", args);
  ASSERT_TRUE(answer.ok) << answer.text;
  // This test has no fixture, so its first final event marks the end of the run.
  ASSERT_TRUE(testing::wait_final_events(app->backend(), 1));
  std::vector<std::string> received;
  for (const auto& r : (*host)->received()) received.push_back(r.target);
  EXPECT_EQ(received, targets);  // one lane: in list order
  auto store = app->handle().state<AssetStore>();
  for (unsigned i = 0; i < std::size(cases); ++i) {
    // The dot-segment entry, served at /x, is still stored under its own key.
    EXPECT_TRUE(existing_blob(store->root(), key_of(i))) << cases[i].path;
  }
  app->stop();
}

TEST_F(Prefetch, EmptyListEndsAtOnceWithZeroCounters) {
  auto s = run({{"entries", json::array()}});
  // Even an empty run sends exactly one event, the final all-zero snapshot, and makes no request.
  EXPECT_EQ(s, ProgressSnapshot{});
  auto events = testing::progress_events(m_app->backend());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], ProgressSnapshot{});
  EXPECT_TRUE(m_upstream.requests().empty());
}

TEST_F(Prefetch, LanesAreSettledBeforeTheRun) {
  struct Case {
    const char* name;
    json lanes;  // null: absent
    std::size_t in_flight;
  };
  const Case cases[] = {{"absent", nullptr, 6},
                        {"zero", 0, 1},
                        {"max", 24, 24},
                        {"above max", 25, 24},
                        {"huge", 18446744073709551615u, 24}};
  unsigned first = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holding keeps every request open, so the number in flight stops at the lane count. Thirty
    // entries exceed the maximum of 24, so that count can only come from the settled lanes.
    m_upstream.hold();
    m_upstream.reset_max_in_flight();
    json args = {{"entries", entries(first, 30)}};
    // Fresh entry numbers each case, so nothing is already stored from the previous one.
    first += 30;
    if (!c.lanes.is_null()) args["lanes"] = c.lanes;
    auto before = testing::final_events(m_app->backend());
    ASSERT_EQ(start(args).text, "null");
    ASSERT_TRUE(m_upstream.wait_in_flight(c.in_flight)) << m_upstream.in_flight();
    m_upstream.release();
    ASSERT_TRUE(testing::wait_final_events(m_app->backend(), before + 1));
    EXPECT_EQ(m_upstream.max_in_flight(), c.in_flight);
    auto s = progress();
    EXPECT_EQ(s.done, 30u);
    EXPECT_EQ(s.failed, 0u);
    EXPECT_EQ(s.bytes, 30u * 16);
  }
}

TEST_F(Prefetch, HeadIsClampedAndCounted) {
  // A null head counts as 0. Head 1000 over three entries is clamped to 3, and every head entry is
  // counted done.
  auto none = run({{"entries", entries(0, 3)}, {"head", nullptr}});
  EXPECT_EQ(none.head, 0u);
  EXPECT_EQ(none.head_done, 0u);
  auto two = run({{"entries", entries(10, 3, 5)}, {"head", 2}});
  EXPECT_EQ(two.head, 2u);
  EXPECT_EQ(two.head_done, 2u);
  auto large = run({{"entries", entries(20, 3)}, {"head", 1000}});
  EXPECT_EQ(large.head, 3u);
  EXPECT_EQ(large.head_done, 3u);
  EXPECT_FALSE(large.running);
}

TEST_F(Prefetch, StoredEntriesAreCountedInlineWithOnlyTheFinalEvent) {
  auto list = entries(0, 5, 8);
  for (unsigned i = 0; i < 5; ++i) store_blob(i, "stored");
  auto s = run({{"entries", list}, {"head", 2}});
  // Stored entries count as done and add their declared 8 bytes each to both byte totals (40).
  // Nothing is downloaded, so the downloaded-bytes counter stays 0.
  EXPECT_EQ(s, (ProgressSnapshot{5, 5, 0, 0, 40, 40, 2, 2, false}));
  EXPECT_TRUE(m_upstream.requests().empty());
  EXPECT_EQ(testing::progress_events(m_app->backend()).size(), 1u);
}

TEST_F(Prefetch, FailuresAndSizeMismatchesAreCountedAsDeclared) {
  m_upstream.set("ok.bin", std::string(100, 'o'));
  m_upstream.set("short.bin", std::string(3, 's'));
  m_upstream.set("broken.bin", "nope", 500);
  m_upstream.set("nokey.bin", std::string(7, 'n'));
  json list = {{"ok.bin", key_of(1), 10},         // body longer than declared
               {"short.bin", key_of(2), 50},      // shorter
               {"missing.bin", key_of(3), 1000},  // 404
               {"broken.bin", key_of(4), 20},     // 500
               {"nokey.bin", "x/y", 9}};          // not a key: downloaded, not stored
  auto s = run({{"entries", list}, {"head", 3}, {"lanes", 1}});
  // Worked numbers: failed is 2 (the 404 and the 500). Downloaded bytes sum the received bodies,
  // 100+3+7 = 110. Both declared totals sum every declared size, failures included:
  // 10+50+1000+20+9 = 1089.
  EXPECT_EQ(s, (ProgressSnapshot{5, 5, 2, 100 + 3 + 7, 1089, 1089, 3, 3, false}));
  EXPECT_EQ(read_file(blob_path(m_store->root(), key_of(1))), std::string(100, 'o'));
  // A body shorter than declared is still stored as received.
  EXPECT_EQ(read_file(blob_path(m_store->root(), key_of(2))), "sss");
  EXPECT_FALSE(existing_blob(m_store->root(), key_of(3)));
  EXPECT_FALSE(existing_blob(m_store->root(), key_of(4)));
  // "x/y" is not a key, so its download creates nothing under blobs.
  EXPECT_FALSE(fs::exists(m_store->root() / "blobs" / "x"));
  // One lane: requests arrive in list order, each with its hash as "v".
  EXPECT_EQ(m_upstream.requests(),
            (std::vector<std::string>{"/ok.bin?v=" + key_of(1), "/short.bin?v=" + key_of(2),
                                      "/missing.bin?v=" + key_of(3), "/broken.bin?v=" + key_of(4),
                                      "/nokey.bin?v=x/y"}));
}

TEST_F(Prefetch, LanesReportAtMultiplesOf64ButStoredEntriesNever) {
  // 64 stored entries first: the run's own counting passes 64 without an
  // event; the lanes then finish 65..134 and report only at 128.
  auto list = entries(0, 134, 1);
  for (unsigned i = 0; i < 64; ++i) store_blob(i, "s");
  auto s = run({{"entries", list}, {"lanes", 1}});
  EXPECT_EQ(s.done, 134u);
  auto events = testing::progress_events(m_app->backend());
  // Exactly two events: the running one at 128 and the final one; crossing 64 through stored
  // entries sent none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].running);
  EXPECT_EQ(events[0].done, 128u);
  EXPECT_EQ(events[0].total, 134u);
  EXPECT_FALSE(events[1].running);
  EXPECT_EQ(events[1].done, 134u);

  // All entries fetched by lanes: 64 and 128, then the final one.
  auto again = entries(1000, 130, 1);
  run({{"entries", again}, {"lanes", 1}});
  events = testing::progress_events(m_app->backend());
  // Events accumulate across runs: the two from the first run, then 64, 128 and the final one.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[2].done, 64u);
  EXPECT_EQ(events[3].done, 128u);
  EXPECT_TRUE(events[3].running);
  EXPECT_EQ(events[4].done, 130u);
  EXPECT_FALSE(events[4].running);
}

TEST_F(Prefetch, StopLetsLanesInFlightFinishAndCountsNothingLater) {
  m_upstream.hold();
  ASSERT_EQ(start({{"entries", entries(0, 20, 4)}, {"lanes", 2}}).text, "null");
  ASSERT_TRUE(m_upstream.wait_in_flight(2));
  EXPECT_TRUE(progress().running);
  auto stop = m_app->invoke("asset_prefetch_stop");
  EXPECT_TRUE(stop.ok);
  EXPECT_EQ(stop.text, "null");
  // Reading progress right after stop still shows the run as running.
  EXPECT_TRUE(progress().running);  // stop itself changes nothing but the flag
  m_upstream.release();
  ASSERT_TRUE(testing::wait_final_events(m_app->backend(), 1));
  auto s = progress();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.total, 20u);
  // The two lanes in flight, plus at most the one whose permit the run awaited.
  EXPECT_GE(s.done, 2u);
  EXPECT_LE(s.done, 3u);
  // Entries never requested are not counted, so done equals the number of requests.
  EXPECT_EQ(m_upstream.requests().size(), s.done);
  EXPECT_EQ(s.bytes, s.done * 4);
  EXPECT_EQ(s.bytes_done, s.done * 4);
  auto events = testing::progress_events(m_app->backend());
  ASSERT_EQ(events.size(), 1u);
  // A stop adds no event of its own; the only event is the final one, equal to the last snapshot.
  EXPECT_EQ(events[0], s);

  // The stop is spent: the next start runs normally.
  auto next = run({{"entries", entries(100, 3)}});
  EXPECT_EQ(next.done, 3u);
}

// A stop with no run sets the flag and leaves the counters at zero. The next start clears the flag
// and runs its whole list.
TEST_F(Prefetch, StopWithoutARunStaysSetUntilTheNextStart) {
  EXPECT_EQ(m_app->invoke("asset_prefetch_stop").text, "null");
  EXPECT_TRUE(m_store->progress().stop.load());
  EXPECT_EQ(progress(), ProgressSnapshot{});
  auto s = run({{"entries", entries(0, 4)}});
  EXPECT_EQ(s.done, 4u);
  EXPECT_FALSE(m_store->progress().stop.load());
}

TEST_F(Prefetch, StartDuringARunAnswersAfterTheOldRunsFinalEvent) {
  m_upstream.hold();
  ASSERT_EQ(start({{"entries", entries(0, 20)}, {"lanes", 2}}).text, "null");
  ASSERT_TRUE(m_upstream.wait_in_flight(2));

  // A malformed start is refused without disturbing the run.
  auto bad = start({{"entries", {{"p", key_of(99), -1}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(m_store->progress().stop.load());
  EXPECT_EQ(progress().total, 20u);

  // invoke_async returns a future, so the test can observe that the second start has not answered
  // yet.
  auto second = m_app->invoke_async("asset_prefetch_start", json{{"entries", entries(50, 3)}});
  // Waiting for the lock, not answered while the old run's lanes are held.
  ASSERT_TRUE(wait_until([&] { return m_store->prefetch_lock().waiting() == 1; }));
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  m_upstream.release();
  auto answer = second.get();
  EXPECT_TRUE(answer.ok);
  auto events = testing::progress_events(m_app->backend());
  ASSERT_GE(events.size(), 1u);
  // The old run's final event comes first, with fewer than 20 done even after release, so the
  // second start ended the old run early.
  EXPECT_FALSE(events[0].running);
  EXPECT_EQ(events[0].total, 20u);
  EXPECT_LT(events[0].done, 20u);
  ASSERT_TRUE(testing::wait_final_events(m_app->backend(), 2));
  auto s = progress();
  // Three entries of 16 bytes give 48 for each byte counter. Head was not given, so it stays 0.
  EXPECT_EQ(s, (ProgressSnapshot{3, 3, 0, 48, 48, 48, 0, 0, false}));
}

TEST_F(Prefetch, TwoWaitingStartsRunOneAfterTheOther) {
  m_upstream.hold();
  ASSERT_EQ(start({{"entries", entries(0, 20)}, {"lanes", 1}}).text, "null");
  ASSERT_TRUE(m_upstream.wait_in_flight(1));
  auto b = m_app->invoke_async("asset_prefetch_start", json{{"entries", entries(100, 3)}});
  auto c = m_app->invoke_async("asset_prefetch_start", json{{"entries", entries(200, 4)}});
  // Both must be waiting for the lock before the first run can end.
  ASSERT_TRUE(wait_until([&] { return m_store->prefetch_lock().waiting() == 2; }));
  m_upstream.release();
  EXPECT_TRUE(b.get().ok);
  EXPECT_TRUE(c.get().ok);
  ASSERT_TRUE(testing::wait_final_events(m_app->backend(), 3));
  std::vector<ProgressSnapshot> finals;
  for (const auto& e : testing::progress_events(m_app->backend())) {
    if (!e.running) finals.push_back(e);
  }
  ASSERT_EQ(finals.size(), 3u);
  EXPECT_EQ(finals[0].total, 20u);
  EXPECT_LT(finals[0].done, 20u);
  // Whichever took the lock first ran its whole list, not stopped by the other.
  EXPECT_EQ(finals[1].done, finals[1].total);
  EXPECT_EQ(finals[2].done, finals[2].total);
  // 3 + 4 = 7, whichever order the two waiting starts ran in.
  EXPECT_EQ(finals[1].total + finals[2].total, 7u);
}

}  // namespace
}  // namespace quillmarch
