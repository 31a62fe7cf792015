#pragma once

// Custom URI schemes: a handler gets the request and a one-shot responder it
// may call later, from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sash/core/http_types.h"

namespace sash {

class RunningApp;

struct SchemeRequest {
  std::string method = "GET";
  std::string uri;  // the URI as the web view sent it, less any fragment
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

// `uri` up to its first '#'. The fragment is the page's own business: it is
// never part of what a request asks for, and a '#' cannot stand in the path
// or the query unescaped.
inline std::string_view without_fragment(std::string_view uri) {
  return uri.substr(0, uri.find('#'));
}

using SchemeHandler = std::function<void(const RunningApp&, SchemeRequest, SchemeResponder)>;

}  // namespace sash
