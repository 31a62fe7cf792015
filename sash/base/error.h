#pragma once

// The error every sash::Result carries: a code that callers branch on, the
// errno of a failed system call where there was one, and the message text the
// system shows. The text passes on unchanged wherever a string was taken
// before, so it reaches pages, logs and tests exactly as written; deciding
// what to do is the code's job, never the text's.

#include <fmt/core.h>

#include <iosfwd>
#include <string>
#include <string_view>

namespace sash {

enum class ErrorCode {
  failed,     // a failure described by its message alone
  os,         // a system call failed; os_error() holds its errno
  closed,     // the resource waited on was closed for good
  cancelled,  // the caller stopped waiting
};

// The code's name ("os", "closed", ...), for logs and test output.
std::ostream& operator<<(std::ostream& out, ErrorCode code);

class Error {
 public:
  // A plain failure (ErrorCode::failed). Implicit, so that `fail("...")` and
  // `fail(fmt::format(...))` read as they always have.
  Error(std::string message) : m_message(std::move(message)) {}
  Error(const char* message) : m_message(message) {}
  Error(ErrorCode code, std::string message) : m_code(code), m_message(std::move(message)) {}

  // ErrorCode::os with `error_number` and its strerror text.
  static Error from_errno(int error_number);

  // The same code and errno, the text reading "context: message".
  Error with_context(std::string_view context) const;

  ErrorCode code() const noexcept { return m_code; }
  // The errno of the failed call for ErrorCode::os, 0 otherwise.
  int os_error() const noexcept { return m_os_error; }
  const std::string& message() const noexcept { return m_message; }

  // The message, for code written against the text alone.
  operator const std::string&() const noexcept { return m_message; }
  operator std::string_view() const noexcept { return m_message; }
  // Read-only views of the text, for code and tests that inspect it.
  const char* c_str() const noexcept { return m_message.c_str(); }
  bool empty() const noexcept { return m_message.empty(); }
  std::size_t size() const noexcept { return m_message.size(); }
  std::size_t find(std::string_view text, std::size_t from = 0) const noexcept {
    return m_message.find(text, from);
  }
  bool starts_with(std::string_view text) const noexcept { return m_message.starts_with(text); }
  bool ends_with(std::string_view text) const noexcept { return m_message.ends_with(text); }

  // Compares the text, as the tests that pin messages do.
  friend bool operator==(const Error& error, std::string_view text) noexcept {
    return error.m_message == text;
  }
  friend std::ostream& operator<<(std::ostream& out, const Error& error);

 private:
  ErrorCode m_code = ErrorCode::failed;
  int m_os_error = 0;
  std::string m_message;
};

}  // namespace sash

template <>
struct fmt::formatter<sash::Error> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const sash::Error& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
