// Where a web view may go, which permissions it gets, and what happens when its web
// process dies.
#include <cstdio>

#include "core/opener.h"
#include "host/host_impl.h"

namespace tessaryn {

gboolean Host::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  switch (decide_navigation(uri ? uri : "", webkit_navigation_action_is_user_gesture(nav),
                            new_window, w->impl->own_origins)) {
    case NavigationVerdict::Allow:
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationVerdict::OpenExternal:
      open_external(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case NavigationVerdict::Ignore:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

void Host::Impl::open_external(const char* uri) {
  if (auto r = launch_default_app(uri); !r) {
    std::fprintf(stderr, "[Host] could not open %s: %s\n", uri, r.error().c_str());
  }
}

// The policy above lets about:, data: and blob: addresses through because the engine does
// not say which frame navigates; they are meant for sub-frames. A main frame that ends up
// anywhere but our origin (where a page could imitate anything, without IPC) gets the
// window's start page again. The empty document a view (or an automation session) may
// commit before the first page is left alone: the start page is on its way.
void Host::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<HostWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  const std::string_view address = uri ? uri : "";
  if (uri_has_any_origin(address, w->impl->own_origins)) {
    w->shown_own_page = true;
    return;
  }
  if (!w->shown_own_page && (address.empty() || address == "about:blank")) return;
  std::fprintf(stderr, "[Host] window %s left our origin; loading its start page again\n",
               w->label.c_str());
  webkit_web_view_load_uri(view, w->start_url.c_str());
}

gboolean Host::Impl::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  return FALSE;  // the engine's default handling
}

void Host::Impl::on_web_process_terminated(WebKitWebView* view,
                                           WebKitWebProcessTerminationReason reason,
                                           gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  std::fprintf(
      stderr, "[Host] web process of window %s %s; reloading\n", w->label.c_str(),
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed");
  w->impl->pipe.forget_in_flight(w->label);
  webkit_web_view_reload(view);
}

}  // namespace tessaryn
