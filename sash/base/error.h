#pragma once

// The error every sash::Result carries: a code that callers branch on, the
// errno of a failed system call where there was one, and the message text the
// system shows. The text is taken only by asking for it (message(), fmt or a
// stream), never by converting the error, so an error passed on stays whole;
// deciding what to do is the code's job, never the text's.

#include <fmt/core.h>

#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>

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
  // The error a std::error_code reports (std::filesystem, std::thread),
  // with its own text: ErrorCode::os with the value as errno when the
  // category is the system's or the generic one (both hold errno values
  // here; std::filesystem reports in the generic one) and the value is not
  // 0, failed otherwise.
  static Error from_error_code(const std::error_code& error);

  // The same code and errno, the text reading "context: message".
  Error with_context(std::string_view context) const;

  ErrorCode code() const noexcept { return m_code; }
  // The errno of the failed call for ErrorCode::os, 0 otherwise.
  int os_error() const noexcept { return m_os_error; }
  const std::string& message() const noexcept { return m_message; }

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
