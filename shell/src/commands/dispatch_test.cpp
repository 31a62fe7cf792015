/*
 * Tests dispatch_command through a running store app from testing::start_store_app, invoking
 * commands by name with JSON or byte payloads and checking the answer's ok flag, its text and the
 * files left on disk. The fixture gives each test a fresh directory, seeds one blob and one
 * temporary file, and stops the app in TearDown. One test checks that only exact names are
 * answered, another that refused arguments change nothing on disk or upstream, and a third,
 * without the fixture, that every store command answers the state error when no store is managed.
 */
#include "shell/src/commands/dispatch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "shell/src/commands/testing/test_upstream.h"

namespace quillmarch {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent processes and separate tests apart; the
    // remove_all that follows clears a directory a failed earlier run left behind.
    m_dir = fs::temp_directory_path() /
            ("dispatch_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    m_app = testing::start_store_app(m_dir / "store", m_upstream.base());
    // An ASSERT in SetUp ends the test before its body runs, with the app's start-up message in
    // the failure text.
    ASSERT_FALSE(m_app->startup_error()) << *m_app->startup_error();
    // A blob and a temporary file that any collection would remove.
    put("01/0123456789", "blob");
    // Both seeded files count in the stats: two files, 4 + 3 = 7 bytes, which is the
    // "blobs":2,"bytes":7 expected below.
    put("01/0123456789.part1-0", "tmp");
  }
  void TearDown() override {
    m_app->stop();
    // A failed test leaves its directory on disk for inspection.
    if (!HasFailure()) fs::remove_all(m_dir);
  }

  // Writes `body` in binary mode under store/blobs, creating the parent directories first.
  void put(const std::string& rel, const std::string& body) {
    auto p = m_dir / "store" / "blobs" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
  }

  // Every path under the store, directories included, so a comparison catches an extra directory
  // as well as an extra file.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(m_dir / "store"))
      out.insert(e.path().string());
    return out;
  }

  fs::path m_dir;
  testing::TestUpstream m_upstream;
  std::unique_ptr<sash::testing::TestApp> m_app;
};

TEST_F(Dispatch, MatchesNamesExactly) {
  struct Case {
    std::string name;
    json payload;
    bool ok;
    std::string text;  // the answer, or its prefix for the stats
  };
  const std::string root = (m_dir / "store").string();
  // Order matters: the stats case runs before the gc case, so it still sees both seeded files. The
  // gc case names the same key twice and still answers [0,0]. The refused names differ from a real
  // one by case, a leading or trailing space, a last letter or a trailing NUL, or are empty or
  // unknown; each answer quotes the name as sent.
  const Case cases[] = {
      {"asset_prefetch_progress", json::object(), true,
       R"({"running":false,"total":0,"done":0,"failed":0,"bytes":0,"bytesTotal":0,"bytesDone":0,"head":0,"headDone":0})"},
      {"asset_store_stats", json::object(), true,
       R"({"root":")" + root + R"(","blobs":2,"bytes":7})"},
      {"asset_gc", json{{"keep", {"0123456789", "0123456789"}}}, true, "[0,0]"},
      {"asset_prefetch_stop", json::object(), true, "null"},
      {"asset_prefetch_start", json{{"entries", json::array()}}, true, "null"},
      {"asset_GC", json{{"keep", json::array()}}, false, "Command asset_GC not found"},
      {"Asset_store_stats", json::object(), false, "Command Asset_store_stats not found"},
      {"asset_gc ", json{{"keep", json::array()}}, false, "Command asset_gc  not found"},
      {" asset_gc", json{{"keep", json::array()}}, false, "Command  asset_gc not found"},
      {"asset_prefetch_stat", json::object(), false, "Command asset_prefetch_stat not found"},
      {"asset_prefetch_stoq", json::object(), false, "Command asset_prefetch_stoq not found"},
      {std::string("asset_gc\0", 9), json::object(), false,
       std::string("Command asset_gc\0 not found", 27)},
      {"unknown", json::object(), false, "Command unknown not found"},
      {"", json::object(), false, "Command  not found"},
  };
  for (const auto& c : cases) {
    // Tags any failure inside the loop with the command name being tried.
    SCOPED_TRACE(c.name);
    auto a = m_app->invoke(c.name, c.payload);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.text, c.text);
  }
  // Only the gc above touched the disk: it kept the blob and swept the temporary file.
  EXPECT_EQ(files(), (std::set<std::string>{(m_dir / "store/blobs").string(),
                                            (m_dir / "store/blobs/01").string(),
                                            (m_dir / "store/blobs/01/0123456789").string()}));
  // With an empty keep list the one blob goes, answering [1,4], the 4 matching the bytes of the
  // body "blob".
  EXPECT_EQ(m_app->invoke("asset_gc", json{{"keep", json::array()}}).text, "[1,4]");
}

// Every case is refused with a message naming the argument and the command, and the store's files
// must be unchanged after each call.
TEST_F(Dispatch, RefusedArgumentsTouchNothing) {
  const std::string gc = "invalid args `keep` for command `asset_gc`: ";
  const std::string start = "invalid args `entries` for command `asset_prefetch_start`: ";
  struct Case {
    const char* name;
    const char* command;
    sash::Payload payload;
    std::string error;
  };
  // The lanes value 99999999999999999999 is beyond a 64-bit unsigned integer and is echoed as
  // 1e+20, while 1e999 overflows the JSON reader itself and gets its out_of_range message instead.
  const Case cases[] = {
      {"keep missing", "asset_gc", json::object(),
       gc + "command asset_gc missing required key keep"},
      {"keep null", "asset_gc", json{{"keep", nullptr}},
       gc + "invalid type: null, expected a sequence"},
      {"keep a string", "asset_gc", json{{"keep", "0123456789"}},
       gc + "invalid type: string, expected a sequence"},
      {"number inside keep", "asset_gc", json{{"keep", {"0123456789", 5}}},
       gc + "invalid type: number, expected a string"},
      {"raw bytes", "asset_gc", sash::Bytes{'{', '}'},
       gc + "command asset_gc expected a value for key keep but the IPC call used a bytes payload"},
      {"entries missing", "asset_prefetch_start", json{{"lanes", 2}},
       start + "command asset_prefetch_start missing required key entries"},
      {"negative size", "asset_prefetch_start",
       json::parse(R"({"entries":[["p","0123456789",-1]]})"),
       start + "invalid value: -1, expected an unsigned integer"},
      {"fractional size", "asset_prefetch_start",
       json::parse(R"({"entries":[["p","0123456789",0.5]]})"),
       start + "invalid value: 0.5, expected an unsigned integer"},
      {"oversized lanes", "asset_prefetch_start",
       json::parse(R"({"entries":[["p","0123456789",1]],"lanes":99999999999999999999})"),
       "invalid args `lanes` for command `asset_prefetch_start`: invalid value: 1e+20, expected an "
       "unsigned integer"},
      {"negative head", "asset_prefetch_start",
       json::parse(R"({"entries":[["p","0123456789",1]],"head":-2})"),
       "invalid args `head` for command `asset_prefetch_start`: invalid value: -2, expected an "
       "unsigned integer"},
      {"raw bytes start", "asset_prefetch_start", sash::Bytes{},
       start + "command asset_prefetch_start expected a value for key entries but the IPC call "
               "used a bytes payload"},
      // A text the JSON reader refuses gets the reader's message, naming the first argument.
      {"lone surrogate in keep", "asset_gc",
       sash::Payload::from_json_text(R"({"keep":["\ud800"]})"),
       gc + "[json.exception.parse_error.101] parse error at line 1, column 17: syntax error while "
            "parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
            "U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {"lone surrogate in entries", "asset_prefetch_start",
       sash::Payload::from_json_text(R"({"entries":[["\ud800","0123456789",1]]})"),
       start + "[json.exception.parse_error.101] parse error at line 1, column 21: syntax error "
               "while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed "
               "by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {"trailing text after the arguments", "asset_prefetch_start",
       sash::Payload::from_json_text(R"({"entries":[]} x)"),
       start + "[json.exception.parse_error.101] parse error at line 1, column 16: syntax error "
               "while parsing value - invalid literal; last read: '\"entries\":[]} x'; expected "
               "end of input"},
      {"number out of range", "asset_prefetch_start",
       sash::Payload::from_json_text(R"({"entries":[],"lanes":1e999})"),
       start + "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
  };
  // Taken once, so a change left by any earlier case also fails every later comparison.
  const auto before = files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = m_app->invoke(c.command, c.payload);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.error);
    EXPECT_EQ(files(), before);
  }
  // No refused start reset the record or asked the upstream for anything.
  EXPECT_EQ(
      m_app->invoke("asset_prefetch_progress").text,
      R"({"running":false,"total":0,"done":0,"failed":0,"bytes":0,"bytesTotal":0,"bytesDone":0,"head":0,"headDone":0})");
  // An empty request list shows no refused start reached the upstream.
  EXPECT_TRUE(m_upstream.requests().empty());
}

// Runs without the fixture: empty paths and with_store false give an app that has no store state
// to look up.
TEST(DispatchWithoutStore, EveryStoreCommandAnswersTheStateError) {
  auto app = testing::start_store_app({}, {}, /*with_store=*/false);
  ASSERT_FALSE(app->startup_error());
  const char* commands[] = {"asset_gc", "asset_store_stats", "asset_prefetch_stop",
                            "asset_prefetch_progress", "asset_prefetch_start"};
  for (const char* name : commands) {
    SCOPED_TRACE(name);
    // Even arguments that would be refused: the state is looked up first.
    auto a = app->invoke(name, json::object());
    EXPECT_FALSE(a.ok);
    // The message names the field and the command, so each of the five commands is checked by its
    // own text.
    EXPECT_EQ(a.text, std::string("state not managed for field `store` on command `") + name +
                          "`. You must call `.manage()` before using this command");
  }
  app->stop();
}

}  // namespace
}  // namespace quillmarch
