/*
 * Keeps the web view from saving anything. refuse_downloads cancels each download as the context
 * starts it and answers its destination request by cancelling again. refuse_download_responses
 * ignores those responses that decide_response refuses. decide_response depends only on the
 * Content-Disposition value and on whether the type can be shown, so its rule can be tested
 * without WebKit. The signal handlers are noexcept and log the refused address, shortened, through
 * run_guarded.
 */
#include "sash/gtk/download_policy.h"

#include <exception>
#include <string>

#include <fmt/format.h>
#include "sash/base/ascii.h"
#include "sash/base/log.h"
#include "sash/gtk/guarded.h"

namespace sash::gtk {

// The type is checked before the header, so a type that cannot be shown is refused even under
// "inline". The disposition type is the text before the first ';', trimmed and compared ignoring
// case: " InLine ; x" is shown, while "inlinex" and "attachment" are refused.
ResponseUse decide_response(std::optional<std::string_view> content_disposition, bool type_shown) {
  if (!type_shown) return ResponseUse::refuse;
  if (!content_disposition) return ResponseUse::show;
  auto type = trim_ascii_space(content_disposition->substr(0, content_disposition->find(';')));
  // No type at all is no request to save; WebKit shows such a response too.
  if (type.empty() || equals_ignoring_case(type, "inline")) return ResponseUse::show;
  return ResponseUse::refuse;
}

namespace {

// An address for the log, cut short: a `data:` address may be megabytes.
std::string shown_address(const char* uri) {
  // An address longer than 160 characters is logged as its first 160 followed by "..."; a null one
  // is logged as empty.
  constexpr std::size_t k_shown = 160;
  std::string_view text = uri ? uri : "";
  if (text.size() <= k_shown) return std::string(text);
  return fmt::format("{}...", text.substr(0, k_shown));
}

gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) noexcept {
  // Should the first cancel not have taken, cancel again; handled either
  // way, so WebKit's own choice of a path in the download folder never runs.
  webkit_download_cancel(download);
  return TRUE;
}

// The destination handler is connected before the cancel, so a destination request that still
// arrives is answered by it as well.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) noexcept {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  webkit_download_cancel(download);
  run_guarded("refusing a download", [download] {
    WebKitURIRequest* request = webkit_download_get_request(download);
    log_line("sash",
             fmt::format("download of {} refused: the window saves no files",
                         shown_address(request ? webkit_uri_request_get_uri(request) : nullptr)));
  });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) noexcept {
  // Only response decisions are judged here; returning FALSE leaves navigation and new-window
  // decisions to other handlers.
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  std::optional<std::string_view> disposition;
  // A missing response or missing headers leave disposition as nullopt, which decide_response
  // treats as no header at all.
  if (SoupMessageHeaders* headers =
          response ? webkit_uri_response_get_http_headers(response) : nullptr) {
    if (const char* value = soup_message_headers_get_one(headers, "Content-Disposition"))
      disposition = value;
  }
  bool shown = webkit_response_policy_decision_is_mime_type_supported(response_decision);
  // A shown response returns FALSE, leaving the decision to later handlers or WebKit's default. A
  // refused one is ignored and marked handled with TRUE.
  if (decide_response(disposition, shown) == ResponseUse::show) return FALSE;
  webkit_policy_decision_ignore(decision);
  run_guarded("refusing a response", [response] {
    log_line("sash", fmt::format("response of {} not shown: the window saves no files",
                                 shown_address(response ? webkit_uri_response_get_uri(response)
                                                        : nullptr)));
  });
  return TRUE;
}

}  // namespace

void refuse_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

void refuse_download_responses(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace sash::gtk
