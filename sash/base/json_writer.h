#pragma once

// A compact JSON writer for answers whose keys must stay in the order they
// are written, appending to a caller's buffer without building a document.

#include <cstdint>
#include <string>
#include <string_view>

namespace sash {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : m_out(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The next member's key, inside an object; its value follows.
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::uint64_t number);
  JsonWriter& value(bool flag);
  // `text` must be valid UTF-8; it is escaped as JSON requires.
  JsonWriter& value(std::string_view text);
  // Without it a literal would convert to bool.
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }

 private:
  void separate();

  std::string& m_out;
  bool m_first = true;  // no member or element yet at the current level
};

}  // namespace sash
