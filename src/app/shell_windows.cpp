/*
 * Creates the application's windows, decides where their pages may navigate, and carries out the
 * window commands pages send. create_window sets up the bridge script and its message handler
 * first, then the web view, then the GTK window around it, and starts the load last. The signal
 * handlers hold a plain pointer to the Window record, which windows_ owns until the window's
 * "destroy" handler erases it. A close by the user first asks the page to write its edits, while
 * the "close" command destroys the window at once.
 */
#include "app/shell_parts.hpp"

#include "app/artifact_frame.hpp"

#include <cstring>

namespace sv::app {

namespace {

// rfind with position 0 tests only the start of the address, so "https:" inside a query does not
// count.
bool external_scheme(const std::string& uri) {
  for (const char* s : {"http:", "https:", "mailto:", "tel:"}) {
    if (uri.rfind(s, 0) == 0) return true;
  }
  return false;
}

// Sorts navigations in order: the interface's own addresses, links meant for the desktop's
// browser, remaining links and new windows, then everything else by address. TRUE means the
// decision was made here, FALSE leaves it to WebKit's default. The order matters, since each step
// relies on the earlier ones having returned.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Other decisions, such as those about a response, are left to WebKit.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (uri.rfind(std::string(kOrigin) + "/", 0) == 0) {
    // Even the interface's own pages get no window this way; further windows come from the
    // "create" command, which checks label and path.
    if (new_window) webkit_policy_decision_ignore(decision);
    else webkit_policy_decision_use(decision);
    return TRUE;
  }
  guint mods = webkit_navigation_action_get_modifiers(action);
  bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  bool held = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  bool alt_meta = (mods & (GDK_MOD1_MASK | GDK_META_MASK)) != 0;
  // Button 0 means no mouse button was involved and 1 is the left one, so middle and right clicks
  // fail this test. Ctrl+click on an "https:" link goes to the browser; with Alt held as well it
  // falls through to the next block and is dropped.
  if ((new_window || (link && held)) && !alt_meta && webkit_navigation_action_get_mouse_button(action) <= 1 &&
      external_scheme(uri)) {
    // The result is discarded: the page stays where it is whether or not the desktop could open
    // the address.
    if (g_shell) (void)g_shell->app_.open_external(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (new_window || link) {
    // A plain link never takes a window away from the interface.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The decision does not say which frame navigates, so the address decides: the
  // page's frame-src keeps its own frames on the artifact loader, and here every
  // other destination (a scripted navigation of an artifact's frame, a form, a
  // dropped file, the loopback host) is refused.
  if (!frame_navigation_admitted(uri)) {
    // The address is cut to 120 characters, since a data: address can be as long as its content.
    platform::log_line("Shell", "refused a navigation away from the application: " + uri.substr(0, 120));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // With no decision made here, WebKit's default lets the admitted navigation go ahead.
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer) {
  if (ev != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || std::strncmp(uri, "app://main/", 11) != 0) {
    platform::log_line("Shell", "the main frame left the application; loading the interface again");
    webkit_web_view_load_uri(view, "app://main/index.html");
  }
}

// The page's process ended under it (a crash, or WebKit's own memory limit): the
// reason goes to the log and the window's page loads again, so the window is not left
// blank. Every edit is written through the native core, which keeps running.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it went over its memory limit"
                                                                          : "it was ended";
  platform::log_line("Shell", std::string("the page's process ended (") + why + "); loading its page again");
  webkit_web_view_reload(view);
}

// The microphone for a voice message: only audio, only for the interface's own page
// (the user started the recording there). Every other permission is refused.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // The type test comes first because the casts after it are valid only for a user media request.
  // A request for microphone and camera together is refused as a whole.
  bool audio_only = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) &&
                    webkit_user_media_permission_is_for_audio_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)) &&
                    !webkit_user_media_permission_is_for_video_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request));
  const char* uri = webkit_web_view_get_uri(view);
  if (audio_only && uri && std::strncmp(uri, "app://main/", 11) == 0) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  // TRUE tells WebKit that the request has been answered, by either branch.
  return TRUE;
}

// The labels a page may give to a window it creates: one of the prefixes and at least one more
// character. "editor-7" passes, "editor-" and "main" do not. Keeping "main" out matters because
// that label brings the header bar, and its window ends the application when destroyed.
bool detached_label(const std::string& l) {
  for (const char* p : {"editor-", "audio-", "prism-"}) {
    if (l.rfind(p, 0) == 0 && l.size() > std::strlen(p)) return true;
  }
  return false;
}

}  // namespace

// The caller must make sure that `label` is not in use: storing the new record would free the old
// one while its window's handlers still point to it. The returned pointer is borrowed and ends
// with the window. The window is not shown yet; that is left to the caller.
Window* Shell::create_window(const std::string& label, const std::string& url, const std::string& title, int width,
                             int height, int min_width, int min_height) {
  // The handlers below are given w.get(). Moving the unique_ptr into windows_ at the end leaves
  // the record at the same address, so these pointers stay good.
  auto w = std::make_unique<Window>();
  w->label = label;
  w->ucm = webkit_user_content_manager_new();
  // Limits both scripts to pages of the interface; the list must end in a null pointer.
  const char* allow[] = {"app://main/*", nullptr};
  // The bridge carries this window's upload ticket; only its script world sees it.
  std::string bridge = kBridgeScript;
  // The mark has to be present in the script: if find came back with npos, replace would throw.
  // Only its first occurrence is filled in.
  bridge.replace(bridge.find(kTicketMark), std::string_view(kTicketMark).size(), uploads_.issue_ticket(label));
  WebKitUserScript* script = webkit_user_script_new_for_world(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld,
                                                              allow, nullptr);
  webkit_user_content_manager_add_script(w->ucm, script);
  // The content manager keeps its own reference to the script, so ours can go.
  webkit_user_script_unref(script);
  if (opts_.automation) {
    // Tells the page it runs under test, which offers the crash-screen trigger.
    WebKitUserScript* flag = webkit_user_script_new("window.__sarvoketraAutomation = true;",
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->ucm, flag);
    webkit_user_script_unref(flag);
  }
  // Registered in the bridge's own script world, so scripts of the page's world do not see the
  // handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kHandler, kWorld);
  // The part after "::" is the signal's detail and must be the name just registered, or messages
  // would never reach the callback.
  std::string signal = std::string("script-message-with-reply-received::") + kHandler;
  g_signal_connect(w->ucm, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     g_shell->on_message(static_cast<Window*>(data), msg, reply);
                     return TRUE;
                   }),
                   w.get());

  // The context, the content manager and the automation flag can be set only while the view is
  // being constructed, hence g_object_new. Of all windows, only "main" can be driven by
  // automation.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_, "user-content-manager", w->ucm,
                                         "is-controlled-by-automation", opts_.automation && label == "main", nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Voice messages and Zudavod record through the page; under test WebKit's mock
  // microphone stands in for hardware the test machine does not have, unless the
  // test brings its own sound server.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_mock_capture_devices(settings, opts_.automation && !opts_.real_microphone);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w.get());
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w.get());
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w.get());
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w.get());
  // A window closes once its page has written pending edits (the page answers with
  // plugin:window|close), or after two seconds when the page does not answer.
  static const auto request_close = +[](Window* win) {
    // A second request while the first is still pending closes the window at once, so a user who
    // clicks close twice does not have to wait for the page.
    if (win->close_requested) {
      gtk_widget_destroy(win->window);
      return;
    }
    win->close_requested = true;
    g_shell->emit_now(win->label, "sarvoketra://close-requested", "{}");
    g_timeout_add(2000, +[](gpointer data) -> gboolean {
      // The timer carries a copy of the label and not the Window pointer, because the page may
      // have closed the window long before the two seconds are over and the record would be gone.
      // The lookup then finds nothing. The unique_ptr frees the copy on this single run.
      std::unique_ptr<std::string> l(static_cast<std::string*>(data));
      auto it = g_shell->windows_.find(*l);
      if (it != g_shell->windows_.end()) gtk_widget_destroy(it->second->window);
      return G_SOURCE_REMOVE;
    }, new std::string(win->label));
  };
  // Emitted when the page's own script closes the window; it takes the same path as the title
  // bar's button. The lambda can use request_close without capturing it because that is static.
  g_signal_connect(w->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     request_close(static_cast<Window*>(data));
                   }),
                   w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), width, height);
  GdkGeometry geo{};
  geo.min_width = min_width;
  geo.min_height = min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);

  if (label == "main") {
    // The header bar's menu holds the one native menu item.
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* item = gtk_menu_item_new_with_label("Check for Updates");
    // The item owns this copy of the id, and g_free releases it together with the item.
    g_object_set_data_full(G_OBJECT(item), "menu-id", g_strdup("check_for_updates"), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer) {
                       g_shell->handle_menu_event(static_cast<const char*>(g_object_get_data(G_OBJECT(it), "menu-id")));
                     }),
                     nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    // The menu is a popup outside the window's widget tree, so showing the window later would not
    // show its items.
    gtk_widget_show_all(menu);
    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), menu);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
    gtk_window_set_titlebar(GTK_WINDOW(w->window), bar);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  // This is a borrowed pointer into the Window record, valid only as long as the record is in
  // windows_.
  g_object_set_data(G_OBJECT(w->window), "sv-label", const_cast<char*>(w->label.c_str()));
  // Returning TRUE keeps GTK from destroying the window itself, which leaves the page time to
  // write its edits.
  g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     request_close(static_cast<Window*>(data));
                     return TRUE;
                   }),
                   w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget* win, gpointer) {
                     // The label must be copied before the erase below, which frees the record
                     // that holds the text.
                     std::string l = static_cast<const char*>(g_object_get_data(G_OBJECT(win), "sv-label"));
                     // Only the main window ends the application; a detached one just drops its
                     // record and its entry in the upload store.
                     if (l == "main") gtk_main_quit();
                     g_shell->windows_.erase(l);
                     g_shell->uploads_.forget_window(l);
                   }),
                   nullptr);

  std::string target = std::string(kOrigin) + "/" + url;
  webkit_web_view_load_uri(w->view, target.c_str());
  Window* raw = w.get();
  // Registered only after the load was started. That works because the load runs asynchronously,
  // and its requests are served from the main loop once this function has returned.
  windows_[label] = std::move(w);
  return raw;
}

// Creating and listing need no existing window and come first. The other commands share one lookup
// of their target, so the code after it can rely on a live window. Failures go back to the page as
// text.
Result<json::Value, std::string> Shell::window(const std::string& cmd, const json::Value& args,
                                               const std::string& label) {
  if (cmd == "create" || cmd == "create_webview_window") {
    const json::Value* opt = args.find("options");
    // The settings may sit under "options" or directly among the arguments; an "options" that is
    // not an object is ignored.
    const json::Value& o = opt && opt->is_object() ? *opt : args;
    auto get = [&](std::string_view k) -> std::string {
      const json::Value* v = o.find(k);
      return v && v->is_string() ? v->as_string() : std::string();
    };
    std::string l = get("label");
    if (!detached_label(l)) return fail("window label " + l + " is not allowed");
    // This check keeps create_window's condition that the label is free.
    if (windows_.count(l)) return fail("a window labelled " + l + " already exists");
    std::string url = get("url");
    if (url.find(':') != std::string::npos || url.find("..") != std::string::npos) {
      return fail(std::string("window url must be a path of the interface"));
    }
    while (!url.empty() && url[0] == '/') url.erase(0, 1);
    // Leading slashes are gone by now, so "/" also ends up as index.html.
    if (url.empty()) url = "index.html";
    // Fractions are cut off, 640.9 giving 640, and a value that is not a number falls back to the
    // default.
    auto num = [&](std::string_view k, int d) {
      const json::Value* v = o.find(k);
      return v && v->is_number() ? static_cast<int>(v->as_number()) : d;
    };
    std::string title = get("title").empty() ? config_.title : get("title");
    Window* w = create_window(l, url, title, num("width", 1000), num("height", 700), num("minWidth", 600),
                              num("minHeight", 400));
    gtk_widget_show_all(w->window);
    return json::Value::null();
  }
  if (cmd == "get_all_windows" || cmd == "get_all_webviews") {
    auto out = json::Value::array();
    for (auto& [l, w] : windows_) out.push(json::Value::string(l));
    return out;
  }
  const json::Value* lv = args.find("label");
  // Without a label the command applies to the window whose page sent it.
  std::string target = lv && lv->is_string() ? lv->as_string() : label;
  auto it = windows_.find(target);
  if (it == windows_.end()) return fail("window not found: " + target);
  GtkWindow* gw = GTK_WINDOW(it->second->window);
  // There is no GDK window until the widget is realized. The state is then 0, and the window
  // counts as neither minimized nor fullscreen.
  GdkWindow* gdk = gtk_widget_get_window(it->second->window);
  guint state = gdk ? gdk_window_get_state(gdk) : 0;
  auto b = [](bool v) { return json::Value::boolean(v); };
  if (cmd == "close") {
    // Closes without asking the page, which sends this command itself once its edits are written.
    // Destroying runs the "destroy" handler, which erases the entry `it` points to, so neither
    // `it` nor `gw` may be used after this.
    gtk_widget_destroy(it->second->window);
    return json::Value::null();
  }
  // GTK returns null for a window without a title, and a string must not be built from that.
  if (cmd == "title") return json::Value::string(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "");
  if (cmd == "set_focus") {
    gtk_window_present(gw);
    return json::Value::null();
  }
  if (cmd == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
    else gtk_window_maximize(gw);
    return json::Value::null();
  }
  if (cmd == "is_maximized") return b(gtk_window_is_maximized(gw));
  if (cmd == "is_minimized") return b(state & GDK_WINDOW_STATE_ICONIFIED);
  if (cmd == "is_fullscreen") return b(state & GDK_WINDOW_STATE_FULLSCREEN);
  if (cmd == "is_focused") return b(gtk_window_is_active(gw));
  if (cmd == "is_visible") return b(gtk_widget_get_visible(it->second->window));
  if (cmd == "is_decorated") return b(gtk_window_get_decorated(gw));
  // Fixed answers: neither create_window nor the commands here change these properties.
  if (cmd == "is_resizable" || cmd == "is_maximizable" || cmd == "is_minimizable" || cmd == "is_closable" ||
      cmd == "is_enabled") {
    return b(true);
  }
  if (cmd == "is_always_on_top") return b(false);
  if (cmd == "scale_factor") return json::Value::integer(gtk_widget_get_scale_factor(it->second->window));
  if (cmd == "inner_size" || cmd == "outer_size" || cmd == "webview_size") {
    int w = 0, h = 0;
    // GTK counts in logical units, and the scale factor turns them into device pixels: 1000 by 700
    // at a factor of 2 is reported as 2000 by 1400. The three commands give the same figure.
    gtk_window_get_size(gw, &w, &h);
    int s = gtk_widget_get_scale_factor(it->second->window);
    auto o = json::Value::object();
    o.add("width", json::Value::integer(w * s));
    o.add("height", json::Value::integer(h * s));
    return o;
  }
  if (cmd == "inner_position" || cmd == "outer_position" || cmd == "webview_position") {
    int x = 0, y = 0;
    gtk_window_get_position(gw, &x, &y);
    auto o = json::Value::object();
    o.add("x", json::Value::integer(x));
    o.add("y", json::Value::integer(y));
    return o;
  }
  if (cmd == "theme") return json::Value::null();
  // An unknown command fails with its name, so the page can tell it from one that succeeded with
  // null.
  return fail("window " + cmd + " is not available on this platform");
}

}  // namespace sv::app
