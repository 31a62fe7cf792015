/*
 * Copies the lock-free progress record into a plain snapshot and writes it as compact JSON through
 * sash::JsonWriter; the two snapshot overloads differ only in where `running` comes from.
 */
#include "shell/src/assets/progress.h"

#include "sash/base/json_writer.h"

namespace quillmarch {

namespace {

ProgressSnapshot counters(const PrefetchProgress& p) {
  ProgressSnapshot s;
  s.total = p.total.load();
  s.done = p.done.load();
  s.failed = p.failed.load();
  s.bytes = p.bytes.load();
  s.bytes_total = p.bytes_total.load();
  s.bytes_done = p.bytes_done.load();
  s.head = p.head.load();
  s.head_done = p.head_done.load();
  return s;
}

}  // namespace

ProgressSnapshot take_snapshot(const PrefetchProgress& progress) {
  // The flag is loaded first and each counter after it on its own, so the counters may reflect
  // updates newer than the flag.
  bool running = progress.running.load();
  auto s = counters(progress);
  s.running = running;
  return s;
}

ProgressSnapshot take_snapshot(const PrefetchProgress& progress, bool running) {
  auto s = counters(progress);
  s.running = running;
  return s;
}

void serialize_progress(const ProgressSnapshot& s, std::string& out) {
  sash::JsonWriter w(out);
  w.begin_object().key("running").value(s.running);
  w.key("total").value(s.total).key("done").value(s.done).key("failed").value(s.failed);
  w.key("bytes").value(s.bytes).key("bytesTotal").value(s.bytes_total);
  w.key("bytesDone").value(s.bytes_done).key("head").value(s.head);
  w.key("headDone").value(s.head_done).end_object();
}

std::string progress_to_json(const ProgressSnapshot& snapshot) {
  std::string out;
  // Room for 128 bytes up front; longer output, such as very large counters, grows the string as
  // usual.
  out.reserve(128);
  serialize_progress(snapshot, out);
  return out;
}

}  // namespace quillmarch
