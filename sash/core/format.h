#pragma once

// A small stand-in for std::format (absent from this standard library):
// "{}" takes the next argument, "{{" and "}}" are literal braces. Arguments
// are texts, characters, integers, floating-point numbers, or anything with
// a to_string() found by lookup.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace sash {

namespace detail {

inline void append_arg(std::string& out, std::string_view s) { out.append(s); }
inline void append_arg(std::string& out, const std::string& s) { out.append(s); }
inline void append_arg(std::string& out, const char* s) { out.append(s ? s : "(null)"); }
inline void append_arg(std::string& out, char c) { out.push_back(c); }
inline void append_arg(std::string& out, bool b) { out.append(b ? "true" : "false"); }

template <class T>
  requires(std::integral<T> && !std::same_as<T, char> && !std::same_as<T, bool>)
void append_arg(std::string& out, T value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

template <class T>
  requires std::floating_point<T>
void append_arg(std::string& out, T value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

inline void append_arg(std::string& out, const std::error_code& ec) { out.append(ec.message()); }

template <class T>
  requires requires(const T& t) { to_string(t); }
void append_arg(std::string& out, const T& value) {
  out.append(to_string(value));
}

// Copies literal text up to the next placeholder; returns false at the end.
inline bool copy_literal(std::string& out, std::string_view& fmt) {
  while (!fmt.empty()) {
    char c = fmt.front();
    if (c == '{') {
      if (fmt.size() > 1 && fmt[1] == '{') {
        out.push_back('{');
        fmt.remove_prefix(2);
        continue;
      }
      if (fmt.size() > 1 && fmt[1] == '}') {
        fmt.remove_prefix(2);
        return true;
      }
    } else if (c == '}' && fmt.size() > 1 && fmt[1] == '}') {
      out.push_back('}');
      fmt.remove_prefix(2);
      continue;
    }
    out.push_back(c);
    fmt.remove_prefix(1);
  }
  return false;
}

}  // namespace detail

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  std::string out;
  out.reserve(fmt.size() + 16 * sizeof...(Args));
  auto one = [&](const auto& arg) {
    if (detail::copy_literal(out, fmt)) detail::append_arg(out, arg);
  };
  (one(args), ...);
  detail::copy_literal(out, fmt);
  return out;
}

}  // namespace sash
