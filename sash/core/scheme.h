#pragma once

// Custom URI schemes: a handler gets the request and a one-shot responder it
// may call later, from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sash/core/http_types.h"

namespace sash {

class AppHandle;

struct SchemeRequest {
  std::string method = "GET";
  std::string uri;  // the whole URI as the web view sent it
  std::vector<Header> headers;
  Bytes body;
};

struct SchemeResponse {
  std::uint16_t status = 200;
  std::vector<Header> headers;  // sent in this order
  Bytes body;
};

// Answers one scheme request exactly once. Callable from any thread; the
// backend marshals the answer to wherever its web view needs it. A second
// call is ignored; a responder destroyed without being called answers 500
// with an empty body, so no request is ever left hanging.
class SchemeResponder {
 public:
  using Sink = std::function<void(SchemeResponse)>;
  SchemeResponder() = default;
  explicit SchemeResponder(Sink sink);

  void respond(SchemeResponse response) const;
  bool answered() const;
  explicit operator bool() const { return m_state != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

using SchemeHandler = std::function<void(const AppHandle&, SchemeRequest, SchemeResponder)>;

}  // namespace sash
