// libcurl's URL parser rejects or passes on texts that a browser (and the
// WHATWG URL Standard) would clean up: blanks and non-ASCII characters in the
// path, tabs and newlines, backslashes, surrounding spaces. The client reads
// URLs the way a page does, so it brings them into that form first.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include "sash/base/ascii.h"
#include "sash/http/http_client.h"

namespace sash::http {

namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

// The standard's C0 control percent-encode set plus whatever `extra` names.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

bool in_fragment_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

bool in_query_set(unsigned char c, bool special) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
         (special && c == '\'');
}

bool in_path_set(unsigned char c) {
  return in_fragment_set(c) || c == '#' || c == '?' || c == '{' || c == '}';
}

bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

template <class Pred>
void encode_into(std::string& out, std::string_view text, Pred in_set) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      sash::append_percent_escape(out, c);
    } else {
      out.push_back(ch);
    }
  }
}

bool is_single_dot(std::string_view s) { return s == "." || sash::equals_ignoring_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || sash::equals_ignoring_case(s, ".%2e") ||
         sash::equals_ignoring_case(s, "%2e.") || sash::equals_ignoring_case(s, "%2e%2e");
}

// The path of a special URL: segments split at '/' (backslashes count as
// '/'), dot segments resolved, each segment percent-encoded.
std::string normalize_path(std::string_view path) {
  std::vector<std::string> segments;
  // A special URL's path always starts with '/'; skip it.
  size_t pos = 0;
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) pos = 1;
  while (true) {
    size_t end = path.find_first_of("/\\", pos);
    bool last = end == std::string_view::npos;
    std::string_view seg = path.substr(pos, last ? std::string_view::npos : end - pos);
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      encode_into(encoded, seg, in_path_set);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    pos = end + 1;
  }
  if (segments.empty()) return std::string(1, '/');
  std::string out;
  for (const auto& s : segments) {
    out.push_back('/');
    out.append(s.data(), s.size());
  }
  return out;
}

bool is_forbidden_host_char(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
         c == '|' || c == '%' || c > 0x7F;
}

}  // namespace

Result<std::string> normalize_url(std::string_view url) {
  // Surrounding C0 controls and spaces go, then every tab and newline.
  while (!url.empty() && is_c0_or_space(static_cast<unsigned char>(url.front())))
    url.remove_prefix(1);
  while (!url.empty() && is_c0_or_space(static_cast<unsigned char>(url.back())))
    url.remove_suffix(1);
  std::string text;
  text.reserve(url.size());
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }

  // Scheme.
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) {
    return fail(fmt::format("invalid URL {}: relative URL without a base", text));
  }
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return fail(fmt::format("invalid URL {}: relative URL without a base", text));
    }
    scheme.push_back(sash::to_lower_ascii(c));
  }
  std::string_view rest = std::string_view(text).substr(colon + 1);
  // The fragment is never sent.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  if (!is_special(scheme) || scheme == "file") {
    // Left to the client, which accepts only http and https.
    std::string out = scheme;
    out.push_back(':');
    encode_into(out, rest, [](unsigned char c) { return in_c0_set(c) || c == ' '; });
    return out;
  }

  // Authority: any run of '/' or '\' is skipped, then up to the next of
  // "/\?".
  size_t i = 0;
  while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\')) ++i;
  size_t auth_end = rest.find_first_of("/\\?", i);
  if (auth_end == std::string_view::npos) auth_end = rest.size();
  std::string_view authority = rest.substr(i, auth_end - i);
  std::string_view tail = rest.substr(auth_end);

  std::string userinfo;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    encode_into(userinfo, authority.substr(0, at),
                [](unsigned char c) { return c != ':' && in_userinfo_set(c); });
    authority = authority.substr(at + 1);
  }
  std::string_view host_text = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return fail(fmt::format("invalid URL {}: bad IPv6 host", text));
    host_text = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(fmt::format("invalid URL {}: bad IPv6 host", text));
      port = after.substr(1);
    }
  } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    host_text = authority.substr(0, pc);
    port = authority.substr(pc + 1);
  }
  if (host_text.empty()) return fail(fmt::format("invalid URL {}: empty host", text));
  std::string host;
  if (host_text.front() == '[') {
    for (char c : host_text) host.push_back(sash::to_lower_ascii(c));
  } else {
    for (char c : host_text) {
      if (is_forbidden_host_char(static_cast<unsigned char>(c))) {
        return fail(fmt::format("invalid URL {}: invalid host", text));
      }
      host.push_back(sash::to_lower_ascii(c));
    }
  }
  std::string port_text;
  if (!port.empty()) {
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return fail(fmt::format("invalid URL {}: invalid port", text));
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return fail(fmt::format("invalid URL {}: invalid port", text));
    }
    port_text = std::to_string(value);
    if (port_text == default_port(scheme)) port_text.clear();
  }

  std::string_view path = tail;
  std::string_view query;
  bool has_query = false;
  if (auto q = tail.find('?'); q != std::string_view::npos) {
    path = tail.substr(0, q);
    query = tail.substr(q + 1);
    has_query = true;
  }

  std::string out = scheme;
  out.append("://");
  if (!userinfo.empty()) {
    out.append(userinfo);
    out.push_back('@');
  }
  out.append(host);
  if (!port_text.empty()) {
    out.push_back(':');
    out.append(port_text);
  }
  out += normalize_path(path);
  if (has_query) {
    out.push_back('?');
    encode_into(out, query, [](unsigned char c) { return in_query_set(c, true); });
  }
  return out;
}

}  // namespace sash::http
