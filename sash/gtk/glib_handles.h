#pragma once

// RAII owners for the GLib, GObject, libsoup and WebKit references the
// WebKitGTK backend holds, so no path can forget an unref.

#include <glib-object.h>
#include <glib.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>

namespace sash::gtk {

// Owns one reference of a GObject (or a GObject-derived type). Moving
// transfers the reference; copying takes a new one.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns (a "transfer full" result).
  static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
  // Takes a new reference of an object the caller does not own.
  static GObjectPtr retain(T* object) {
    if (object) g_object_ref(object);
    return GObjectPtr(object);
  }

  GObjectPtr(const GObjectPtr& other) : m_object(other.m_object) {
    if (m_object) g_object_ref(m_object);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(m_object, other.m_object);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  void reset() {
    if (auto* o = std::exchange(m_object, nullptr)) g_object_unref(o);
  }
  // Gives the reference up to a "transfer full" parameter.
  T* release() { return std::exchange(m_object, nullptr); }
  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  explicit GObjectPtr(T* object) : m_object(object) {}
  T* m_object = nullptr;
};

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
// Owns a GError; pass `out_ptr(error)` where a GError** is asked for.
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GBytesUnref {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
// A string GLib allocated (a "transfer full" gchar*).
using GCharPtr = std::unique_ptr<char, GFree>;

struct SoupHeadersUnref {
  void operator()(SoupMessageHeaders* h) const { soup_message_headers_unref(h); }
};
using SoupHeadersPtr = std::unique_ptr<SoupMessageHeaders, SoupHeadersUnref>;

struct ScriptMessageReplyUnref {
  void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
};
using ScriptMessageReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ScriptMessageReplyUnref>;

struct UserScriptUnref {
  void operator()(WebKitUserScript* s) const { webkit_user_script_unref(s); }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

struct MainLoopUnref {
  void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};
using MainLoopPtr = std::unique_ptr<GMainLoop, MainLoopUnref>;

// The message of a GError, or `fallback` when there is none.
inline std::string error_text(const GErrorPtr& error, const char* fallback = "unknown error") {
  return error && error->message ? std::string(error->message) : std::string(fallback);
}

// A GError** out-parameter that lands in `owner` (any previous error is freed).
class GErrorOut {
 public:
  explicit GErrorOut(GErrorPtr& owner) : m_owner(owner) {}
  ~GErrorOut() { m_owner.reset(m_raw); }
  GErrorOut(const GErrorOut&) = delete;
  GErrorOut& operator=(const GErrorOut&) = delete;
  operator GError**() { return &m_raw; }

 private:
  GErrorPtr& m_owner;
  GError* m_raw = nullptr;
};

inline GErrorOut out_ptr(GErrorPtr& owner) { return GErrorOut(owner); }

}  // namespace sash::gtk
