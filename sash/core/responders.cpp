/*
 * Lets a scheme request or a command be answered at most once, from any thread. Each responder
 * holds a shared State with a mutex and a sink. An answer takes the sink out under the lock and
 * runs it outside. A second answer finds the sink empty and is logged and ignored. When the last
 * holder of an unanswered State goes, the State's destructor answers instead: a 500 for a scheme,
 * a failure naming the command.
 */
#include <fmt/format.h>
#include <mutex>

#include "sash/base/log.h"
#include "sash/core/command.h"
#include "sash/core/scheme.h"

namespace sash {

// ---- SchemeResponder ----

struct SchemeResponder::State {
  std::mutex mutex;
  Sink sink;  // guarded by mutex; emptied by the one answer

  ~State() {
    // Reached only when no answer came, so the requester gets a 500 with empty parts instead of
    // waiting forever.
    if (sink) sink(SchemeResponse{500, {}, {}});
  }
};

SchemeResponder::SchemeResponder(Sink sink) : m_state(std::make_shared<State>()) {
  m_state->sink = std::move(sink);
}

void SchemeResponder::respond(SchemeResponse response) const {
  if (!m_state) return;
  Sink sink;
  {
    std::lock_guard lock(m_state->mutex);
    // Moving the sink out under the lock lets exactly one caller win; it runs after unlocking, so
    // a slow sink never holds the mutex.
    sink = std::move(m_state->sink);
    m_state->sink = nullptr;
  }
  if (!sink) {
    log_line("sash", "a scheme request was answered twice; the second answer is ignored");
    return;
  }
  sink(std::move(response));
}

bool SchemeResponder::answered() const {
  // A responder without state counts as answered.
  if (!m_state) return true;
  std::lock_guard lock(m_state->mutex);
  return !m_state->sink;
}

// ---- CommandResponder ----

struct CommandResponder::State {
  std::mutex mutex;
  std::string command;
  Sink sink;  // guarded by mutex; emptied by the one answer

  ~State() {
    if (sink) sink(Answer{false, fmt::format("command {} was dropped without an answer", command)});
  }
};

CommandResponder::CommandResponder(std::string command, Sink sink)
    : m_state(std::make_shared<State>()) {
  m_state->command = std::move(command);
  m_state->sink = std::move(sink);
}

namespace {
// Shared by resolve and reject; needs a State with mutex, sink and command members.
template <class State, class Answer>
void answer_once(const std::shared_ptr<State>& state, Answer answer) {
  if (!state) return;
  decltype(state->sink) sink;
  {
    std::lock_guard lock(state->mutex);
    sink = std::move(state->sink);
    state->sink = nullptr;
  }
  if (!sink) {
    log_line("sash", fmt::format("command {} was answered twice; the second answer is ignored",
                                 state->command));
    return;
  }
  sink(std::move(answer));
}
}  // namespace

void CommandResponder::resolve(std::string json_text) const {
  answer_once(m_state, Answer{true, std::move(json_text)});
}

void CommandResponder::reject(std::string error) const {
  answer_once(m_state, Answer{false, std::move(error)});
}

bool CommandResponder::answered() const {
  if (!m_state) return true;
  std::lock_guard lock(m_state->mutex);
  return !m_state->sink;
}

}  // namespace sash
