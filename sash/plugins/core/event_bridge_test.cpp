// The page side of events against the native event module: both halves of
// the bridge run in a JavaScriptCore context with a small stand-in for the
// document, the world half posting to the application on the test backend,
// and events are handed to the page the way a backend does.

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>

#include "sash/core/bridge.h"
#include "sash/core/capability.h"
#include "sash/plugins/core/modules.h"
#include "sash/testing/test_backend.h"

namespace sash {
namespace {

using nlohmann::json;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GOwned = std::unique_ptr<T, GObjectUnref>;

AppContext event_context() {
  AppContext ctx;
  ctx.config.identifier = "com.example.events";
  ctx.config.windows = {WindowConfig{}};
  ManifestTable t;
  t.add("core:event", modules::event_manifest());
  Capability cap;
  cap.identifier = "test";
  cap.windows = {"main"};
  cap.permissions = {"core:event:default"};
  const Capability caps[] = {cap};
  ctx.authority = *resolve_capabilities(std::move(t), caps);
  return ctx;
}

// The native end of the world half's channel: one call, answered
// synchronously.
char* post_to_app(const char* message, gpointer user_data) {
  auto* app = static_cast<testing::TestApp*>(user_data);
  auto call = bridge::parse_call(message);
  if (!call) return g_strdup(bridge::reply_text({false, call.error().message()}, "").c_str());
  auto command = call->command;
  auto payload = bridge::read_payload(std::move(*call));
  if (!payload)
    return g_strdup(bridge::reply_text({false, payload.error().message()}, command).c_str());
  auto answer = app->invoke(command, std::move(*payload));
  return g_strdup(bridge::reply_text({answer.ok, answer.text}, command).c_str());
}

// Just enough of a window and its document for the two halves.
constexpr std::string_view k_dom = R"JS(
var window = globalThis;
window.top = window;
var location = { href: 'sash://localhost/index.html' };
function CustomEvent(type, init) { this.type = type; this.detail = init ? init.detail : null; }
function EventTarget() { this.listeners = {}; }
EventTarget.prototype.addEventListener = function (type, fn) {
  (this.listeners[type] = this.listeners[type] || []).push(fn);
};
EventTarget.prototype.dispatchEvent = function (e) {
  (this.listeners[e.type] || []).slice().forEach(function (fn) { fn(e); });
  return true;
};
var document = new EventTarget();
)JS";

class Page {
 public:
  explicit Page(testing::TestApp& app) : m_context(jsc_context_new()) {
    GOwned<JSCValue> post(jsc_value_new_function(m_context.get(), "nativePost",
                                                 G_CALLBACK(post_to_app), &app, nullptr,
                                                 G_TYPE_STRING, 1, G_TYPE_STRING));
    jsc_context_set_value(m_context.get(), "nativePost", post.get());
    run(std::string(k_dom));
    run(bridge::world_script("function (m) { return Promise.resolve(nativePost(m)); }"));
    run(std::string(bridge::page_script()));
  }

  // Evaluates `script`; its completion value as JSON text.
  std::string run(const std::string& script) {
    GOwned<JSCValue> v(
        jsc_context_evaluate(m_context.get(), script.c_str(), static_cast<gssize>(script.size())));
    if (JSCException* e = jsc_context_get_exception(m_context.get())) {
      ADD_FAILURE() << jsc_exception_get_message(e);
      jsc_context_clear_exception(m_context.get());
      return {};
    }
    char* text = jsc_value_to_json(v.get(), 0);
    std::string out = text ? text : "undefined";
    g_free(text);
    return out;
  }

 private:
  GOwned<JSCContext> m_context;
};

TEST(EventBridge, PageListenerRegisteredThroughTheEventCommandsReceivesEmittedEvents) {
  auto app = testing::TestApp::start(Builder(), event_context());
  ASSERT_FALSE(app->startup_error());
  Page page(*app);
  page.run(
      "var got = [];"
      "var I = window.sashBridge;"
      "var h = I.handlerId(function (e) { got.push(e); });"
      "var eventId = null;"
      "I.invoke('plugin:event|listen', { event: 'asset-download-progress', handler: h })"
      "  .then(function (id) { eventId = id; });");
  ASSERT_NE(page.run("eventId"), "null");

  app->handle().emit("asset-download-progress", R"({"done":3})");
  app->handle().emit("other-event", "1");
  // Hand every delivered event to the page, as the window backend does.
  for (const auto& e : app->backend().events()) {
    page.run("window.sashBridge.dispatch(" + json(e.event).dump() + ", " + e.payload_json + ");");
  }
  EXPECT_EQ(page.run("got.length"), "1");
  EXPECT_EQ(page.run("got[0].event"), R"("asset-download-progress")");
  EXPECT_EQ(page.run("JSON.stringify(got[0].payload)"), R"("{\"done\":3}")");
  EXPECT_EQ(page.run("got[0].id === eventId"), "true");

  // After unlisten the handler is gone.
  page.run(
      "I.invoke('plugin:event|unlisten', { event: 'asset-download-progress', eventId: eventId });");
  page.run("window.sashBridge.dispatch('asset-download-progress', 4);");
  EXPECT_EQ(page.run("got.length"), "1");

  // A refused listen registers nothing.
  page.run(
      "var error = null;"
      "I.invoke('plugin:event|listen', { event: 'bad name', handler: h })"
      "  .catch(function (e) { error = e; });");
  EXPECT_EQ(page.run("error"),
            json("invalid event name bad name: only letters, digits, '-', '/', ':' and '_' are "
                 "allowed")
                .dump());
  page.run("window.sashBridge.dispatch('bad name', 5);");
  EXPECT_EQ(page.run("got.length"), "1");
}

}  // namespace
}  // namespace sash
