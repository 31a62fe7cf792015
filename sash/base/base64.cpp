/*
 * Decodes and encodes standard Base64, four characters to three bytes. Decoding is strict about
 * length, alphabet and where '=' may appear. Encoding pads a short final group with '='.
 */
#include "sash/base/base64.h"

#include "sash/base/ascii.h"

namespace sash {

namespace {

constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<Bytes> decode_base64(std::string_view text) {
  text = trim_ascii_space(text);
  // Length is checked after trimming, so " Zm9v\n" counts as four characters.
  if (text.size() % 4 != 0) return fail("invalid Base64: its length is not a multiple of 4");
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // '=' is accepted only in the third or fourth slot of the last group; it counts as value 0
      // so the bit arithmetic below stays the same.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // A real character after a pad, as in "Zg=a", fails.
      if (pad > 0) return fail("invalid Base64: data after padding");
      v[j] = base64_value(c);
      if (v[j] < 0) return fail("invalid Base64: unexpected character");
    }
    std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                      (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    // Each pad removes one trailing byte. For "Zg==", Z=25 and g=32 give n>>16 = 0x66, the single
    // byte 'f'.
    out.push_back(std::uint8_t(n >> 16));
    if (pad < 2) out.push_back(std::uint8_t(n >> 8));
    if (pad < 1) out.push_back(std::uint8_t(n));
  }
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Whole three-byte groups; the loop leaves zero, one or two bytes, which are encoded below with
  // two or one '='.
  for (; i + 2 < data.size(); i += 3) {
    unsigned n = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | unsigned(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(k_alphabet[(n >> s) & 63]);
  }
  if (i + 1 == data.size()) {
    unsigned n = unsigned(data[i]) << 16;
    out += {k_alphabet[(n >> 18) & 63], k_alphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    unsigned n = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8);
    out += {k_alphabet[(n >> 18) & 63], k_alphabet[(n >> 12) & 63], k_alphabet[(n >> 6) & 63], '='};
  }
  return out;
}

std::string encode_base64(std::string_view data) {
  return encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace sash
