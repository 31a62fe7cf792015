/*
 * Checks the JSON form of progress snapshots: key order and camel-case names, that `stop` is left
 * out, full 64-bit values, and that serialization appends.
 */
#include "shell/src/assets/progress.h"

#include <gtest/gtest.h>

namespace quillmarch {
namespace {

TEST(Progress, FreshRecordSerialisesToAllZeroes) {
  PrefetchProgress p;
  EXPECT_EQ(
      progress_to_json(take_snapshot(p)),
      R"({"running":false,"total":0,"done":0,"failed":0,"bytes":0,"bytesTotal":0,"bytesDone":0,"head":0,"headDone":0})");
}

TEST(Progress, KeysInOrderAndStopNeverWritten) {
  PrefetchProgress p;
  p.running = true;
  p.stop = true;
  p.total = 3;
  p.done = 1;
  p.bytes_total = 300;
  p.bytes_done = 100;
  p.head = 2;
  p.head_done = 1;
  // The largest counter is written as all its decimal digits, not clipped.
  p.bytes = UINT64_MAX;
  auto text = progress_to_json(take_snapshot(p));
  EXPECT_EQ(
      text,
      R"({"running":true,"total":3,"done":1,"failed":0,"bytes":18446744073709551615,"bytesTotal":300,"bytesDone":100,"head":2,"headDone":1})");
  EXPECT_EQ(text.find("stop"), std::string::npos);
  // The events set `running` themselves.
  EXPECT_FALSE(take_snapshot(p, false).running);
}

TEST(Progress, SerializeAppends) {
  std::string out = "x";
  serialize_progress(ProgressSnapshot{}, out);
  // Thirteen characters: the existing "x" and the object's opening, showing earlier text is kept.
  EXPECT_EQ(out.substr(0, 13), "x{\"running\":f");
}

}  // namespace
}  // namespace quillmarch
