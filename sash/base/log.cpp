/*
 * Escapes text to fit on one log line and writes such lines to standard error. escape_log_text
 * steps through the text one UTF-8 sequence at a time with utf8_sequence_length, and a negative
 * result gives the length of an ill-formed part. Ill-formed bytes, C0 controls, DEL and C1
 * controls become \xNN, and a backslash is doubled. log_line and write_stderr_line build the whole
 * line first, so one fwrite carries it.
 */
#include "sash/base/log.h"

#include <cstdio>
#include <string>
#include <utility>

#include "sash/base/ascii.h"
#include "sash/base/utf8.h"

namespace sash {

namespace {

void append_byte_escape(std::string& out, unsigned char c) {
  out.append("\\x");
  out.push_back(upper_hex_digit(c >> 4));
  out.push_back(upper_hex_digit(c));
}

// `line` and its line end in one write.
void write_line(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    int n = utf8_sequence_length(text);
    // For "\xE2\x80x" the result is -2: both bytes are escaped and the 'x' is handled on the next
    // pass.
    auto length = static_cast<std::size_t>(n < 0 ? -n : n);
    auto b0 = static_cast<unsigned char>(text[0]);
    // A C1 control is only ever the two-byte sequence 0xC2 followed by 0x80 to 0x9F.
    auto b1 = n == 2 ? static_cast<unsigned char>(text[1]) : 0;
    const bool c1_control = b0 == 0xC2 && b1 >= 0x80 && b1 <= 0x9F;
    if (n < 0 || c1_control || b0 < 0x20 || b0 == 0x7F) {
      for (std::size_t i = 0; i < length; ++i)
        append_byte_escape(out, static_cast<unsigned char>(text[i]));
    } else if (b0 == '\\') {
      out.append("\\\\");
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

void log_line(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 4);
  line.append("[").append(tag).append("] ").append(escape_log_text(text));
  write_line(std::move(line));
}

void write_stderr_line(std::string_view line) { write_line(escape_log_text(line)); }

}  // namespace sash
