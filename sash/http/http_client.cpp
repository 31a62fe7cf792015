#include "sash/http/http_client.h"

namespace sash::http {

struct Client::Shared {
  ClientOptions options;
};

Result<Client> Client::build(ClientOptions options) {
  Client c;
  c.m_shared = std::make_shared<Shared>();
  c.m_shared->options = std::move(options);
  return c;
}

const ClientOptions& Client::options() const { return m_shared->options; }

}  // namespace sash::http
