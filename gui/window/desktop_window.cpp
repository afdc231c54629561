// The desktop window: see desktop_window.h.
#include "gui/window/desktop_window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <nlohmann/json.hpp>

#include "core/url/file_url.h"
#include "gui/app_log.h"
#include "gui/command_permissions.h"
#include "gui/invocation.h"
#include "gui/window_placement.h"
#include "infra/common/app_home.h"
#include "infra/platform/child_process.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

// The JSON text of a value for a script the page runs (invalid UTF-8 replaced, never thrown).
std::string script_json(const json& value) {
  // Indent -1 keeps the text on one line. Strings come out quoted and escaped, so a quote or line
  // break inside a value cannot end the script literal it is pasted into.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// GLib repeats a callback that returns TRUE, both as an idle source and when it is invoked
// directly, so G_SOURCE_REMOVE is what makes the work run once.
gboolean run_work(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// The destroy notifier for the heap-allocated function. GLib calls it after run_work on either
// path, so run_work must not delete the function itself.
void delete_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// The window's state, shared by the signal handlers, the scheme handler and the drag code. Its raw
// address is their user data, so it has to stay at one place for as long as any of them can run.
struct DesktopWindow::Impl {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Borrowed, and null until attach(). Until then a command of the page that is not a "plugin:"
  // one is rejected as not found.
  Dispatcher* dispatcher = nullptr;
  std::string csp;
  std::shared_ptr<const AssetProvider> assets;
  // Points at the context's table or, when that is null, at the shared one. create() fills it in
  // before the page starts loading, and on_script_message uses it without a null check.
  const CommandPermissionTable* permissions = nullptr;
  // Subscriptions the page holds per event name (the close hook among them).
  std::map<std::string, int, std::less<>> subscriptions;
  // The zero point for the "ms after the window was built" figure that on_paint_timing logs.
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  // Both flags are copies from the last window-state event. The off-screen fix reads this one, and
  // the page's is_fullscreen call is answered from the next.
  bool minimized = false;
  bool fullscreen = false;
  // Weak because the window owns this struct: a shared pointer here would keep the window alive
  // for good.
  std::weak_ptr<DesktopWindow> self;
  // The file drag over the view that the window follows itself (one at a time).
  struct FileDrag {
    GdkDragContext* context = nullptr;  // compared only, never used after the drag ended
    bool asked = false;                 // its URI list was asked for on entering
    bool entered = false;               // the list arrived (the page got "enter" when it had paths)
    bool dropping = false;
    std::vector<std::string> paths;
    // The last pointer position in view coordinates, before emit_drag_event multiplies it by the
    // scale factor.
    gint x = 0, y = 0;
    guint pending_leave = 0;  // idle source that tells the page the drag left
  } drag;
};

// May be called from any thread. A caller that already owns the default main context gets the work
// run at once, before this returns; from another thread it is queued for the main loop. Callers
// therefore cannot count on the work being either finished or still waiting.
void DesktopWindow::run_on_main(std::function<void()> work) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_work,
                             new std::function<void()>(std::move(work)), delete_work);
}

namespace {

// One pending call of the page; the reply goes back on the main thread.
class PageReply final : public Reply {
 public:
  // Takes its own references to the reply and the script context, because the answer may come long
  // after the signal handler that received them has returned.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // The last owner dropping this object without an answer rejects the call, so the page's promise
  // does not stay pending for ever.
  ~PageReply() override {
    if (reply_ != nullptr) send(rejected_envelope_text(json("no reply")));
  }
  void resolve(json value) override { send(resolved_envelope_text(value)); }
  void reject(json value) override { send(rejected_envelope_text(value)); }

 private:
  // Exchanging both members for null makes the first answer win: a second resolve or reject finds
  // a null reply and returns, and the destructor then sends nothing.
  void send(std::string text) {
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    if (reply == nullptr) return;
    // WebKit and JavaScriptCore objects have to be used on the main thread, while an answer can
    // come from a worker. The two references move into the work, which releases them after
    // replying.
    DesktopWindow::run_on_main([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Carries events of the application to the page. It holds the window weakly, so a sink kept by the
// application state neither prolongs the window's life nor uses it after its end.
class PageEventSink final : public AppEventSink {
 public:
  explicit PageEventSink(std::weak_ptr<DesktopWindow> window) : window_(std::move(window)) {}
  // Builds the script on the calling thread and leaves only the evaluation to the main thread. The
  // "&&" in the script turns the event into a no-op when the page has no __LORVEX_EMIT__ function.
  void emit(std::string_view name, json payload) override {
    std::string script = "window.__LORVEX_EMIT__ && window.__LORVEX_EMIT__(" +
                         script_json(json(std::string(name))) + ", " + script_json(payload) + ");";
    DesktopWindow::run_on_main([w = window_, script = std::move(script)] {
      auto window = w.lock();
      if (!window) return;
      window->evaluate(script);
    });
  }

 private:
  std::weak_ptr<DesktopWindow> window_;
};

// Serves the page's "lorvex" URLs from the asset provider, with the content security policy
// attached to each answer. A missing provider and an unknown path both end as a "not found" error.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<DesktopWindow::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto page = impl->assets ? impl->assets->get(path != nullptr ? path : "/") : std::nullopt;
  if (!page) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // g_bytes_new copies the body, so the stream stays valid when WebKit reads it after `page` is
  // gone.
  GBytes* bytes = g_bytes_new(page->body.data(), page->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->body.size()));
  // WebKit takes the bare MIME type here (a "; charset=" suffix makes it unknown, and the
  // page's strict module and style checks would then refuse the file); the full type rides in
  // the headers.
  const std::string bare_mime = page->mime.substr(0, page->mime.find(';'));
  // For "text/html; charset=utf-8" the cut at ';' gives "text/html". Without a ';' find returns
  // npos, and substr keeps the whole type.
  webkit_uri_scheme_response_set_content_type(response, bare_mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", impl->csp.c_str());
  soup_message_headers_append(headers, "Content-Type", page->mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes over the headers here, which is why they are not released below with the
  // other objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool from_own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && std::string_view(uri).starts_with("lorvex://localhost/");
}

// The shell's window and event operations; nothing when the name is not one of them.
std::optional<json> window_operation(DesktopWindow::Impl& impl, std::string_view name,
                                     const json& args) {
  // The caller has checked the permission table already. Operations without a result fall through
  // to the null at the end; an unknown name gives nullopt, which the caller turns into a "not
  // found" rejection.
  GtkWindow* w = GTK_WINDOW(impl.window);
  if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
    if (args.contains("event") && args["event"].is_string()) {
      const std::string event = args["event"].get<std::string>();
      // The lookup creates a missing entry with count 0. Two listens and one unlisten leave 1, and
      // an unlisten at 0 stays at 0, so a surplus one cannot cancel a later listen. on_delete
      // relies on this count.
      int& count = impl.subscriptions[event];
      count = std::max(0, count + (name == "plugin:event|listen" ? 1 : -1));
    }
    return json(nullptr);
  }
  if (name == "plugin:window|minimize") {
    gtk_window_iconify(w);
  } else if (name == "plugin:window|maximize") {
    gtk_window_maximize(w);
  } else if (name == "plugin:window|unmaximize") {
    gtk_window_unmaximize(w);
  } else if (name == "plugin:window|toggle_maximize") {
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
  } else if (name == "plugin:window|is_maximized") {
    // Asked from GTK at the time of the call, unlike the fullscreen answer below, which comes from
    // the last window-state event.
    return json(gtk_window_is_maximized(w) == TRUE);
  } else if (name == "plugin:window|is_fullscreen") {
    return json(impl.fullscreen);
  } else if (name == "plugin:window|set_fullscreen") {
    // "value" takes precedence over "fullscreen"; with neither present the window leaves
    // fullscreen.
    if (args.value("value", args.value("fullscreen", false))) {
      gtk_window_fullscreen(w);
    } else {
      gtk_window_unfullscreen(w);
    }
  } else if (name == "plugin:window|set_theme") {
    const std::string theme = args.contains("value") && args["value"].is_string()
                                  ? args["value"].get<std::string>()
                                  : std::string();
    // Just "dark" selects the dark variant; another word, or a missing one, selects the light one.
    // The setting belongs to the whole GTK application, so dialogs follow it too.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 theme == "dark" ? TRUE : FALSE, nullptr);
  } else if (name == "plugin:window|start_dragging") {
    // The page's message carries no pointer position, so it is read here in root coordinates, as
    // the window manager expects. The 1 below is the primary mouse button, taken to be held down.
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    gint x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  } else if (name == "plugin:window|destroy") {
    // Destroying the widget sends no delete-event, so on_delete cannot hand the request back to
    // the page. This is how the page ends the close it was asked to handle; on_destroy then quits
    // the main loop.
    gtk_widget_destroy(impl.window);
  } else {
    return std::nullopt;
  }
  return json(nullptr);
}

// Entry point for calls from the page. "plugin:" commands are checked against the permission table
// and answered right here; the others go to the dispatcher, which may answer later through the
// same PageReply. TRUE tells WebKit that the message was taken.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<DesktopWindow::Impl*>(data);
  auto page_reply = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
  gchar* text = jsc_value_to_string(value);
  // With exceptions turned off, bad JSON yields a discarded value. That is not an object, so it
  // meets the same rejection as a message without a command name.
  json message = json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    page_reply->reject(json("invalid command message"));
    return TRUE;
  }
  Invocation call;
  call.command = message["cmd"].get<std::string>();
  call.arguments = message.contains("args") ? message["args"] : json::object();
  call.reply = page_reply;
  call.window_label = "main";
  // Judged from the view's current address for each call, so a page that has navigated elsewhere
  // loses its local standing.
  call.local_page = from_own_page(impl->view);
  if (call.command.starts_with("plugin:")) {
    if (!impl->permissions->check(call.command, call.window_label, call.window_label,
                                  call.local_page)) {
      page_reply->reject(json(not_allowed_text(call.command)));
    } else if (auto result = window_operation(*impl, call.command, call.arguments)) {
      page_reply->resolve(std::move(*result));
    } else {
      page_reply->reject(json(not_found_text(call.command)));
    }
    return TRUE;
  }
  if (impl->dispatcher == nullptr) {
    page_reply->reject(json(not_found_text(call.command)));
    return TRUE;
  }
  impl->dispatcher->invoke_from_page(std::move(call));
  return TRUE;
}

// Monitor rectangles in physical pixels, and which is the primary one.
std::vector<PixelRect> monitor_rects(GdkDisplay* display, std::optional<std::size_t>& primary) {
  // Order matters to the caller: `primary` is an index into this list. GDK may know no primary
  // monitor, and `primary` then stays empty.
  std::vector<PixelRect> rects;
  GdkMonitor* primary_monitor = gdk_display_get_primary_monitor(display);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    // GDK reports geometry in logical units. A monitor of 1920x1080 at scale 2 becomes 3840x2160
    // here.
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    const int s = gdk_monitor_get_scale_factor(m);
    // Taken before the push, the list's size is the index this monitor is about to get.
    if (m == primary_monitor) primary = rects.size();
    rects.push_back({static_cast<std::int64_t>(g.x) * s, static_cast<std::int64_t>(g.y) * s,
                     static_cast<std::int64_t>(g.width) * s,
                     static_cast<std::int64_t>(g.height) * s});
  }
  return rects;
}

// Runs on every configure event and when a second start brings the window forward. It compares in
// physical pixels and converts back for GTK; offscreen_fix decides whether anything has to move.
void fix_offscreen_main_window(DesktopWindow::Impl& impl) {
  GtkWindow* w = GTK_WINDOW(impl.window);
  // Before it is realized the window has no place on a screen to judge.
  if (!gtk_widget_get_realized(impl.window)) return;
  const int scale = gtk_widget_get_scale_factor(impl.window);
  gint x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w, &x, &y);
  gtk_window_get_size(w, &width, &height);
  std::optional<std::size_t> primary;
  const auto monitors = monitor_rects(gtk_widget_get_display(impl.window), primary);
  const PixelRect current{
      static_cast<std::int64_t>(x) * scale, static_cast<std::int64_t>(y) * scale,
      static_cast<std::int64_t>(width) * scale, static_cast<std::int64_t>(height) * scale};
  auto target = offscreen_fix(current, impl.minimized, monitors, primary, scale);
  if (!target) return;
  // GTK wants logical units, so the scale is divided out again, dropping fractions: a target width
  // of 2401 at scale 2 becomes 1200.
  gtk_window_resize(w, static_cast<gint>(target->width / scale),
                    static_cast<gint>(target->height / scale));
  gtk_window_move(w, static_cast<gint>(target->x / scale), static_cast<gint>(target->y / scale));
  append_log_line("main window was off-screen; moved back to the primary monitor");
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  fix_offscreen_main_window(*static_cast<DesktopWindow::Impl*>(data));
  // FALSE lets GTK carry on with its own handling of the event, which the window's layout depends
  // on.
  return FALSE;
}

// Keeps the two cached flags up to date; FALSE again leaves the event to GTK as well.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* impl = static_cast<DesktopWindow::Impl*>(data);
  impl->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  impl->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

// Ends gtk_main, after which run_desktop goes through its shutdown steps.
void on_destroy(GtkWidget*, gpointer) { gtk_main_quit(); }

// The window's close button or the window manager asks to close: while the page holds its close
// hook, the request goes to the page, which runs its exit steps and destroys the window itself.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // FALSE lets GTK destroy the window, which is the way out when no page is there to react. TRUE
  // keeps it open until the page calls "plugin:window|destroy".
  auto* impl = static_cast<DesktopWindow::Impl*>(data);
  const auto it = impl->subscriptions.find(kCloseRequestedEvent);
  if (it == impl->subscriptions.end() || it->second <= 0 || !from_own_page(impl->view)) {
    return FALSE;
  }
  if (auto self = impl->self.lock()) {
    self->evaluate("window.__LORVEX_EMIT__ && window.__LORVEX_EMIT__(" +
                   script_json(json(std::string(kCloseRequestedEvent))) + ", null);");
  }
  append_log_line("close requested; handed to the page");
  return TRUE;
}

// Receives the timing text that the script started in on_load_changed resolves to. A null value
// means the script ended without a result, and then no timing line is logged.
void on_paint_timing(GObject* view, GAsyncResult* result, gpointer data) {
  auto* impl = static_cast<DesktopWindow::Impl*>(data);
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value == nullptr) return;
  gchar* text = jsc_value_to_string(value);
  const auto since_window = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - impl->created)
                                .count();
  append_log_line(std::string("main window page timing ") + (text != nullptr ? text : "?") +
                  " (ms after navigation start); ready " + std::to_string(since_window) +
                  " ms after the window was built");
  g_free(text);
  g_object_unref(value);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // WebKit sends this signal for several stages of one load; the page can be measured once it
  // reaches the last.
  if (event != WEBKIT_LOAD_FINISHED) return;
  append_log_line("main window page loaded");
  // The first frame the page drew and the moment its shell was ready (both measured by the page
  // from navigation start); waits at most 30 s for both.
  static constexpr const char* kTiming =
      "return await new Promise((resolve) => { const t0 = performance.now(); const check = () => {"
      " const ready = document.documentElement.dataset.ready === '1';"
      " if ((ready && window.__lorvexFirstFrame !== undefined) || performance.now() - t0 > 30000)"
      " resolve(JSON.stringify({"
      " first_frame: window.__lorvexFirstFrame ?? -1,"
      " dom_content_loaded: Math.round(performance.getEntriesByType('navigation')[0]"
      "?.domContentLoadedEventEnd ?? -1),"
      " shell_ready: ready ? Math.round(performance.now()) : -1 }));"
      " else setTimeout(check, 20); }; check(); });";
  // The async variant waits for the promise in the script, which checks every 20 ms. A measurement
  // still missing when the time is up is reported as -1. The length -1 tells WebKit that the text
  // ends at its null byte.
  webkit_web_view_call_async_javascript_function(view, kTiming, -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_paint_timing, data);
}

// --- File drops ----------------------------------------------------------------------------
//
// Files dragged onto the window from outside reach the page as the window's drag-and-drop
// events carrying absolute paths (kDragDropEvent), never as browser drops with file contents:
// the view's drag signals are answered here before WebKit's own handlers, for drags from other
// programs that offer a URI list. Drags that start in the page itself, and drags without a URI
// list (plain text from another program), stay WebKit's. The URI list is read once when the drag
// enters and again on the drop; only local "file:" URLs become paths (core/url/file_url.h). A
// list without one (links dragged from a browser) is refused, and the page hears nothing of it.
//
// GTK announces a leave just before every drop, so a leave reaches the page from an idle
// callback that a drop following at once cancels.

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// GTK returns a source widget just for drags begun in this program, so one from elsewhere gives
// null and passes the first test. The second looks for a URI list among the offered types.
bool is_outside_file_drag(GtkWidget* widget, GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) == widget) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

void emit_to_page(DesktopWindow::Impl& impl, std::string_view name, const json& payload) {
  // Drag events carry absolute paths of the user's files, so they go out only while the view shows
  // the program's own page.
  if (!from_own_page(impl.view)) return;
  if (auto self = impl.self.lock()) {
    self->evaluate("window.__LORVEX_EMIT__ && window.__LORVEX_EMIT__(" +
                   script_json(json(std::string(name))) + ", " + script_json(payload) + ");");
  }
}

void emit_drag_event(DesktopWindow::Impl& impl, std::string_view type, bool with_paths) {
  // The page gets physical pixels: a pointer at x 100 on a display with scale 2 is sent as 200.
  const gint scale = gtk_widget_get_scale_factor(GTK_WIDGET(impl.view));
  json payload = {{"type", std::string(type)},
                  {"position", {{"x", impl.drag.x * scale}, {"y", impl.drag.y * scale}}}};
  if (with_paths) payload["paths"] = impl.drag.paths;
  emit_to_page(impl, kDragDropEvent, payload);
}

// The idle source must go before the state is reset, because the reset clears the id needed to
// remove it; the source would then still fire and could end a drag that came later.
void forget_drag(DesktopWindow::Impl& impl) {
  if (impl.drag.pending_leave != 0) g_source_remove(impl.drag.pending_leave);
  impl.drag = {};
}

// Follows `context` from now on (a new drag replaces the old one) at the view position x, y. A
// leave still waiting is dropped: the pointer came back, or the drop follows.
void follow_drag(DesktopWindow::Impl& impl, GdkDragContext* context, gint x, gint y) {
  if (impl.drag.context != context) {
    forget_drag(impl);
    impl.drag.context = context;
  }
  if (impl.drag.pending_leave != 0) {
    g_source_remove(impl.drag.pending_leave);
    impl.drag.pending_leave = 0;
  }
  impl.drag.x = x;
  impl.drag.y = y;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
  auto& impl = *static_cast<DesktopWindow::Impl*>(data);
  // FALSE passes the drag on to WebKit. Nothing has been recorded for it, so the leave and data
  // handlers ignore it as well.
  if (!is_outside_file_drag(widget, context)) return FALSE;
  follow_drag(impl, context, x, y);
  // Motion arrives many times for each drag, but the list is requested once. The answer comes to
  // on_drag_data_received, and "over" events start after that, so the page sees "enter" first.
  if (!impl.drag.asked) {
    impl.drag.asked = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  } else if (impl.drag.entered && !impl.drag.paths.empty()) {
    emit_drag_event(impl, "over", true);
  }
  // A list without a local file is refused (the pointer shows it).
  const bool refused = impl.drag.entered && impl.drag.paths.empty();
  // While the list is still on its way the drag is accepted as a copy; it can be refused only once
  // the list is known to hold no local path.
  gdk_drag_status(context, refused ? static_cast<GdkDragAction>(0) : GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean send_drag_leave(gpointer data) {
  auto& impl = *static_cast<DesktopWindow::Impl*>(data);
  // This source is the one running and removes itself through its return value. Clearing the id
  // first keeps forget_drag from removing it a second time.
  impl.drag.pending_leave = 0;
  // Read before forget_drag empties the state. The page hears of a leave only if it was sent an
  // "enter".
  const bool told = impl.drag.entered && !impl.drag.paths.empty();
  forget_drag(impl);
  if (told) emit_drag_event(impl, "leave", false);
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto& impl = *static_cast<DesktopWindow::Impl*>(data);
  if (context != impl.drag.context) return;
  // WebKit was not shown the motion of this drag, so it must not be shown its leave either.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // At most one leave waits at a time, and none is queued once the drop has begun, since the drop
  // ends the drag itself.
  if (impl.drag.pending_leave == 0 && !impl.drag.dropping) {
    impl.drag.pending_leave = g_idle_add(send_drag_leave, &impl);
  }
}

// Takes the drop but does not finish it: the paths are requested once more, and
// on_drag_data_received completes the drag when they arrive.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
  auto& impl = *static_cast<DesktopWindow::Impl*>(data);
  if (!is_outside_file_drag(widget, context)) return FALSE;
  follow_drag(impl, context, x, y);
  // Set before the request, because this flag is how the data handler tells the drop's list from
  // the one asked for on entering.
  impl.drag.dropping = true;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

// Handles both answers to gtk_drag_get_data. During hovering it stores the paths, sends "enter"
// and sets the pointer's status; after a drop it sends "drop", finishes the drag and clears the
// state.
void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto& impl = *static_cast<DesktopWindow::Impl*>(data);
  if (context != impl.drag.context) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  // The length is negative when the source failed to deliver. That case, like an empty selection,
  // ends in an empty path list and so in a refusal.
  const gint length = gtk_selection_data_get_length(selection);
  const guchar* bytes = gtk_selection_data_get_data(selection);
  impl.drag.paths =
      length > 0 && bytes != nullptr
          ? url::local_paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes),
                                                            static_cast<std::size_t>(length)))
          : std::vector<std::string>{};
  if (impl.drag.dropping) {
    const bool taken = !impl.drag.paths.empty();
    if (taken) {
      emit_drag_event(impl, "drop", true);
      append_log_line("files dropped on the window: " + std::to_string(impl.drag.paths.size()));
    }
    // Every accepted drop has to be finished, also one without usable paths, or the source program
    // keeps waiting. The FALSE after the result says that the source must not delete its data.
    gtk_drag_finish(context, taken ? TRUE : FALSE, FALSE, time);
    forget_drag(impl);
    return;
  }
  // Set for an empty list too: on_drag_motion needs "arrived but empty" to be distinct from "not
  // arrived yet".
  impl.drag.entered = true;
  // A list without a local file (links from a browser) is no file drag for the page.
  if (!impl.drag.paths.empty()) emit_drag_event(impl, "enter", true);
  // The motion handler left the status at copy while the list was unknown; this corrects it
  // without waiting for the pointer to move again.
  gdk_drag_status(context,
                  impl.drag.paths.empty() ? static_cast<GdkDragAction>(0) : GDK_ACTION_COPY, time);
}

// Must run on the main thread. gtk_dialog_run spins a nested main loop, so the page and other
// events go on while the dialog is open. A cancelled or closed dialog returns the default
// DialogAnswer.
DialogAnswer run_dialog_on_main(DesktopWindow::Impl& impl, const DialogRequest& request) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Open";
  if (request.kind == DialogKind::save_file) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "_Save";
  } else if (request.kind == DialogKind::choose_folder) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "_Select";
  }
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(request.title.c_str(), GTK_WINDOW(impl.window), action, "_Cancel",
                                  GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Only open_files allows several choices; the other kinds still answer with a list, holding a
  // single path.
  gtk_file_chooser_set_select_multiple(chooser, request.kind == DialogKind::open_files);
  if (request.kind == DialogKind::save_file) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.default_name.empty()) {
      gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
    }
  }
  if (request.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter->name.c_str());
    for (const auto& ext : request.filter->extensions) {
      // Extensions come without a dot: "md" becomes the pattern "*.md". The chooser takes
      // ownership of the filter when it is added below.
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  DialogAnswer answer;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f != nullptr; f = f->next) {
      gchar* utf8 = g_filename_display_name(static_cast<const gchar*>(f->data));
      paths.emplace_back(utf8);
      g_free(utf8);
    }
    // Frees the list together with the names in it; the answer holds its own copies by now.
    g_slist_free_full(files, g_free);
    answer = std::move(paths);
  }
  gtk_widget_destroy(dialog);
  return answer;
}

}  // namespace

// Sends the script off without a callback, so its result and its errors are not seen here. Call it
// on the main thread; code on other threads goes through run_on_main.
void DesktopWindow::evaluate(const std::string& script) {
  if (impl_ && impl_->view != nullptr) {
    webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

// Builds the web context, then the script bridge, the view and the window around it, and starts
// the load last. The window stays hidden until show(), and commands need attach() first.
std::shared_ptr<DesktopWindow> DesktopWindow::create(const AppContext& context) {
  std::shared_ptr<DesktopWindow> self(new DesktopWindow());
  self->impl_ = std::make_unique<Impl>();
  Impl& impl = *self->impl_;
  // Set before any handler is connected, since on_delete and emit_to_page reach the window through
  // it.
  impl.self = self;
  impl.csp = context.content_security_policy;
  impl.assets = context.assets;
  impl.permissions = context.permissions != nullptr ? context.permissions : &permission_table();

  // Page data (local storage) persists in the app home.
  std::string data_dir, cache_dir;
  if (auto home = common::app_home_dir()) {
    data_dir = (*home / "webview" / "data").string();
    cache_dir = (*home / "webview" / "cache").string();
  }
  // Without an app home the page's data lives in memory and is gone when the program ends.
  WebKitWebsiteDataManager* data =
      data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                            "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Has to be in place before the load at the end of this function, which asks for a URL of this
  // scheme.
  webkit_web_context_register_uri_scheme(web_context, "lorvex", on_scheme_request, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Makes WebKit treat the scheme like https, so that the page can use the features browsers keep
  // for secure origins. The next line lets it make cross-origin requests under the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, "lorvex");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "lorvex");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start, the bridge is there before the page's own scripts run, and only in
  // the top frame: an embedded frame does not get it.
  WebKitUserScript* bridge = webkit_user_script_new(
      std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  // Connected before the handler is registered, so that no message can arrive unheard. The name
  // after "::" must match the registered one.
  g_signal_connect(content, "script-message-with-reply-received::lorvex",
                   G_CALLBACK(on_script_message), &impl);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "lorvex",
                                                                         nullptr);

  // Both properties can be set only during construction, hence g_object_new. The view holds its
  // own references, and the two local ones are dropped straight after.
  impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                           "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web_context);
  WebKitSettings* settings = webkit_web_view_get_settings(impl.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  g_signal_connect(impl.view, "load-changed", G_CALLBACK(on_load_changed), &impl);
  // With this setting off none of the four handlers is connected, and file drags are left to
  // WebKit.
  if (context.main_window.drag_drop_enabled) {
    g_signal_connect(impl.view, "drag-motion", G_CALLBACK(on_drag_motion), &impl);
    g_signal_connect(impl.view, "drag-leave", G_CALLBACK(on_drag_leave), &impl);
    g_signal_connect(impl.view, "drag-drop", G_CALLBACK(on_drag_drop), &impl);
    g_signal_connect(impl.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &impl);
  }
  // The page implements its own zoom keys.
  webkit_settings_set_zoom_text_only(settings, FALSE);

  const WindowSettings& ws = context.main_window;
  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(impl.window);
  gtk_window_set_title(w, ws.title.c_str());
  gtk_window_set_role(w, ws.label.c_str());
  gtk_window_set_default_size(w, ws.width, ws.height);
  GdkGeometry hints{};
  hints.min_width = ws.min_width;
  hints.min_height = ws.min_height;
  // The minimum size is the one hint given; the flag at the end tells GTK to ignore the other
  // fields.
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(w, ws.decorations ? TRUE : FALSE);
  // The window icon is the page's logo; a logo that cannot be read leaves the default icon.
  if (auto logo = impl.assets ? impl.assets->get("assets/logo.png") : std::nullopt) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool written = gdk_pixbuf_loader_write(
        loader, reinterpret_cast<const guchar*>(logo->body.data()), logo->body.size(), nullptr);
    // Close stands first in the condition so that it also runs after a failed write: a loader has
    // to be closed before its last reference goes.
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
      // The pixbuf belongs to the loader. The window takes its own reference, so releasing the
      // loader below does not take the icon away.
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(w, icon);
    }
    g_object_unref(loader);
  }
  gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.view));
  g_signal_connect(impl.window, "configure-event", G_CALLBACK(on_configure), &impl);
  g_signal_connect(impl.window, "window-state-event", G_CALLBACK(on_window_state), &impl);
  g_signal_connect(impl.window, "destroy", G_CALLBACK(on_destroy), nullptr);
  g_signal_connect(impl.window, "delete-event", G_CALLBACK(on_delete), &impl);
  // Comes last because the page may call back as soon as it loads, and the scheme, the bridge and
  // the signal handlers must be ready by then.
  webkit_web_view_load_uri(impl.view, (std::string(kPageOrigin) + "/" + ws.url).c_str());
  return self;
}

DesktopWindow::~DesktopWindow() {
  // A leave still waiting would run on a freed window.
  if (impl_) forget_drag(*impl_);
}

// The dispatcher is not owned and must stay alive while the page can send commands. run_desktop
// attaches it before showing the window and entering the main loop.
void DesktopWindow::attach(Dispatcher* dispatcher) { impl_->dispatcher = dispatcher; }

void DesktopWindow::show() { gtk_widget_show_all(impl_->window); }

// Run on the main thread when a second start hands over to this instance.
void DesktopWindow::present_for_hand_over() {
  GtkWindow* w = GTK_WINDOW(impl_->window);
  // Read before the window is restored, because restoring changes the flag. A window that was
  // minimized skips the off-screen check here.
  const bool was_minimized = impl_->minimized;
  gtk_widget_show(impl_->window);
  gtk_window_deiconify(w);
  if (!was_minimized) fix_offscreen_main_window(*impl_);
  gtk_window_present(w);
  // Window managers may refuse to give focus to a window that asks for it; the hint still marks
  // the window as wanting attention.
  gtk_window_set_urgency_hint(w, TRUE);
}

std::shared_ptr<AppEventSink> DesktopWindow::page_event_sink() {
  return std::make_shared<PageEventSink>(weak_from_this());
}

// Can be called from any thread and blocks until the user has answered. "main" is the one window
// label it knows.
std::expected<DialogAnswer, std::string> DesktopWindow::show_dialog(const DialogRequest& request) {
  if (request.window_label != "main") return std::unexpected(std::string("window not found"));
  // On the main thread the dialog has to run directly: waiting on the future there would stop the
  // very loop that is to show it.
  if (g_main_context_is_owner(g_main_context_default())) return run_dialog_on_main(*impl_, request);
  // Shared because a promise cannot be copied, while the std::function that carries the work must
  // be copyable.
  auto done = std::make_shared<std::promise<DialogAnswer>>();
  auto future = done->get_future();
  // The request is captured by value, so the queued work does not depend on the caller's object.
  run_on_main([this, request, done] { done->set_value(run_dialog_on_main(*impl_, request)); });
  return future.get();
}

// The exit code is ignored. True means that the request was passed on; the main loop may still be
// running when this returns.
bool DesktopWindow::request_exit(int) {
  run_on_main([] { gtk_main_quit(); });
  return true;
}

// Passes on only the message of a failed start, not the rest of the error object.
std::expected<void, std::string> DesktopWindow::start_detached(
    const std::string& program, const std::vector<std::string>& arguments) {
  auto started = platform::start_detached(program, arguments);
  if (!started) return std::unexpected(started.error().message);
  return {};
}

// Needs an initialised GTK but no running main loop, as gtk_dialog_run brings its own. That lets
// start_failure use it before gtk_main and run_crash_dialog without one. The text goes through
// "%s", so a percent sign in an error message is shown as it is.
void show_error_box(const std::string& title, const std::string& text) {
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

}  // namespace lorvex::gui
