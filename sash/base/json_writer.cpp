/*
 * Writes compact JSON straight into the caller's string. m_first records that the current level
 * has no element yet, and separate() puts a comma before every element except the first. Each
 * begin_ call sets m_first after its bracket, and each end_ call clears it, so a following sibling
 * gets a comma. key writes the name as a string value, then ':', then sets m_first again so no
 * comma comes before the member's value.
 */
#include "sash/base/json_writer.h"

#include <charconv>

#include "sash/base/ascii.h"

namespace sash {

void JsonWriter::separate() {
  if (!m_first) m_out.push_back(',');
  m_first = false;
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  m_out.push_back('{');
  m_first = true;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  m_out.push_back('}');
  m_first = false;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  m_out.push_back('[');
  m_first = true;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  m_out.push_back(']');
  m_first = false;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  value(name);
  m_out.push_back(':');
  // The value belongs to this member: no comma before it.
  m_first = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t number) {
  separate();
  // The largest uint64, 18446744073709551615, has 20 digits, so to_chars always fits here.
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  m_out.append(digits, end);
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  separate();
  m_out += flag ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  separate();
  m_out.push_back('"');
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        m_out += "\\\"";
        break;
      case '\\':
        m_out += "\\\\";
        break;
      case '\b':
        m_out += "\\b";
        break;
      case '\f':
        m_out += "\\f";
        break;
      case '\n':
        m_out += "\\n";
        break;
      case '\r':
        m_out += "\\r";
        break;
      case '\t':
        m_out += "\\t";
        break;
      default:
        if (u < 0x20) {
          m_out += "\\u00";
          m_out.push_back(lower_hex_digit(u >> 4));
          m_out.push_back(lower_hex_digit(u));
        } else {
          m_out.push_back(c);
        }
    }
  }
  m_out.push_back('"');
  return *this;
}

}  // namespace sash
