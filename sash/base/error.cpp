/*
 * Builds sash::Error values from errno and std::error_code, and prints codes and errors; printing
 * an Error writes only its message.
 */
#include "sash/base/error.h"

#include <cstring>
#include <ostream>

namespace sash {

Error Error::from_errno(int error_number) {
  Error error(ErrorCode::os, std::strerror(error_number));
  error.m_os_error = error_number;
  return error;
}

Error Error::from_error_code(const std::error_code& error) {
  const auto& category = error.category();
  // A zero value is not a failure, and other categories need not hold errno numbers, so both
  // become a plain failed error with the category's text.
  if (error.value() == 0 ||
      (category != std::system_category() && category != std::generic_category())) {
    return Error(error.message());
  }
  Error os(ErrorCode::os, error.message());
  os.m_os_error = error.value();
  return os;
}

Error Error::with_context(std::string_view context) const {
  Error error = *this;
  error.m_message = fmt::format("{}: {}", context, m_message);
  return error;
}

std::ostream& operator<<(std::ostream& out, ErrorCode code) {
  switch (code) {
    case ErrorCode::failed:
      return out << "failed";
    case ErrorCode::os:
      return out << "os";
    case ErrorCode::closed:
      return out << "closed";
    case ErrorCode::cancelled:
      return out << "cancelled";
  }
  // Reached only for a value outside the named enumerators, such as a cast integer, which prints
  // as "ErrorCode(7)".
  return out << "ErrorCode(" << static_cast<int>(code) << ")";
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.m_message; }

}  // namespace sash
