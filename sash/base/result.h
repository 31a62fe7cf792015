#pragma once

// sash::expected and sash::unexpected are the standard library's where it
// has them. Where it has not (clang++ 14 over g++ 12's library: the fuzzers
// and clang-tidy), they are a stand-in of our own with the part of the
// standard types our sources use, so that they compile as written.
#include <version>
#if __has_include(<expected>)
#include <expected>
#endif
#include <string>

#include "sash/base/error.h"

#if defined(__cpp_lib_expected)

namespace sash {
template <class T, class E>
using expected = std::expected<T, E>;
template <class E>
using unexpected = std::unexpected<E>;
}  // namespace sash

#else
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace sash {

template <class E>
class unexpected {
 public:
  template <class G = E>
  requires std::is_constructible_v<E, G>
  // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): no E is made from an unexpected
  constexpr explicit unexpected(G&& e) : m_error(std::forward<G>(e)) {}
  constexpr E& error() & { return m_error; }
  constexpr const E& error() const& { return m_error; }
  constexpr E&& error() && { return std::move(m_error); }

 private:
  E m_error;
};

template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() : m_v(std::in_place_index<0>) {}
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
           std::is_constructible_v<T, U>)
      // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): the clause excludes expected
      constexpr expected(U&& v)
      : m_v(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& e) : m_v(std::in_place_index<1>, e.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& e) : m_v(std::in_place_index<1>, std::move(e).error()) {}

  constexpr bool has_value() const noexcept { return m_v.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr T& operator*() & { return *std::get_if<0>(&m_v); }
  constexpr const T& operator*() const& { return *std::get_if<0>(&m_v); }
  constexpr T&& operator*() && { return std::move(*std::get_if<0>(&m_v)); }
  constexpr T* operator->() { return std::get_if<0>(&m_v); }
  constexpr const T* operator->() const { return std::get_if<0>(&m_v); }
  constexpr T& value() & { return std::get<0>(m_v); }
  constexpr const T& value() const& { return std::get<0>(m_v); }
  constexpr E& error() & { return *std::get_if<1>(&m_v); }
  constexpr const E& error() const& { return *std::get_if<1>(&m_v); }
  constexpr E&& error() && { return std::move(*std::get_if<1>(&m_v)); }

 private:
  std::variant<T, E> m_v;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& e) : m_error(std::in_place, e.error()), m_failed(true) {}
  template <class G>
  constexpr expected(unexpected<G>&& e)
      : m_error(std::in_place, std::move(e).error()), m_failed(true) {}

  constexpr bool has_value() const noexcept { return !m_failed; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr E& error() & { return *m_error; }
  constexpr const E& error() const& { return *m_error; }

 private:
  std::optional<E> m_error;
  bool m_failed = false;
};

}  // namespace sash
#endif

namespace sash {

// Failures inside the project are values: an Error with a code to branch on
// and the message text that the system shows; nothing here throws across a
// layer boundary.
template <class T>
using Result = expected<T, Error>;

using Status = expected<void, Error>;

inline unexpected<Error> fail(Error error) { return unexpected<Error>(std::move(error)); }

// ErrorCode::os for the call that just set errno, with its strerror text.
inline unexpected<Error> fail_errno(int error_number) {
  return fail(Error::from_errno(error_number));
}

}  // namespace sash
