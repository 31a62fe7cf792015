#pragma once

// What the web view may save to disk: nothing. WebKitGTK tells a download's
// web view and the address it fetches, never the frame or document that
// started it: a link to a `data:` or `http:` address looks the same whether
// the app's page or a foreign frame clicked it. So no download can be given
// to the app's page alone, and every one is refused before a destination is
// chosen, so no file is made, replaced or removed.

#include <optional>
#include <string_view>

#include "sash/gtk/glib_handles.h"

namespace sash::gtk {

enum class ResponseUse { show, refuse };

// Whether a frame's main response may be shown. Refused when WebKit would
// turn it into a download instead: its Content-Disposition (absent: nullopt)
// names any type but "inline" (an unknown type counts as "attachment"), or
// the web view cannot show its type.
ResponseUse decide_response(std::optional<std::string_view> content_disposition, bool type_shown);

// Main thread. Cancels every download of `context` as it starts, and answers
// its choice of destination with none.
void refuse_downloads(WebKitWebContext* context);

// Main thread. Ignores every response of `view`'s frames that decide_response
// refuses, before WebKit starts a download for it; other decisions are left
// to the next handler.
void refuse_download_responses(WebKitWebView* view);

}  // namespace sash::gtk
