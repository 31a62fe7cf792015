#include "shell/src/assets/progress.h"

#include <charconv>

namespace quillmarch {

namespace {

ProgressSnapshot counters(const PrefetchProgress& p) {
  ProgressSnapshot s;
  s.total = p.total.load();
  s.done = p.done.load();
  s.failed = p.failed.load();
  s.bytes = p.bytes.load();
  s.bytesTotal = p.bytesTotal.load();
  s.bytesDone = p.bytesDone.load();
  s.head = p.head.load();
  s.headDone = p.headDone.load();
  return s;
}

void append_field(std::string& out, std::string_view key, std::uint64_t value) {
  out += ",\"";
  out += key;
  out += "\":";
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

ProgressSnapshot take_snapshot(const PrefetchProgress& progress) {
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
  out += s.running ? "{\"running\":true" : "{\"running\":false";
  append_field(out, "total", s.total);
  append_field(out, "done", s.done);
  append_field(out, "failed", s.failed);
  append_field(out, "bytes", s.bytes);
  append_field(out, "bytesTotal", s.bytesTotal);
  append_field(out, "bytesDone", s.bytesDone);
  append_field(out, "head", s.head);
  append_field(out, "headDone", s.headDone);
  out += '}';
}

std::string progress_to_json(const ProgressSnapshot& snapshot) {
  std::string out;
  out.reserve(128);
  serialize_progress(snapshot, out);
  return out;
}

}  // namespace quillmarch
