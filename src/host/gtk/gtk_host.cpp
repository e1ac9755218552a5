#include "host/gtk/gtk_host.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <string.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "host/app_windows.hpp"
#include "host/gtk/bridge_script.hpp"
#include "host/gtk/desktop/tray_indicator.hpp"
#include "host/gtk/desktop/x11_shortcut.hpp"
#include "host/gtk/page_rules.hpp"
#include "host/gtk/webkit_environment.hpp"
#include "host/gtk/window_icon.hpp"
#include "host/page_event_queue.hpp"
#include "json/parser.hpp"
#include "json/wipe.hpp"
#include "json/writer.hpp"
#include "platform/failure_log.hpp"
#include "platform/private_files.hpp"

namespace velnara::host {
namespace {

// The only event a page may send; everything else comes from the back end.
constexpr std::string_view page_event = "action://selected";

// How many queued tasks one turn of the main loop runs before GTK gets its
// own events handled again.
constexpr int tasks_per_turn = 64;

// The shortest time between two calls that hand a page pieces of a streamed
// text: about half a frame, so that a page drawing 60 frames a second takes
// one or two such calls between frames however fast the pieces come, not one
// per piece (5,000 for a 20 KB answer at a thousand a second).
constexpr gint64 piece_interval_us = 8000;

std::unexpected<HostError> failure(std::string message) {
    return std::unexpected(HostError{std::move(message)});
}

// Physical pixels are logical pixels times the scale factor, which X11 has
// once for the whole screen.
int scale_factor() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || gdk_display_get_n_monitors(display) == 0)
        return 1;
    const int scale = gdk_monitor_get_scale_factor(gdk_display_get_monitor(display, 0));
    return scale > 0 ? scale : 1;
}

Rect physical(const GdkRectangle& r, int scale) {
    return Rect{r.x * scale, r.y * scale, (r.x + r.width) * scale, (r.y + r.height) * scale};
}

std::string answer_text(bool ok, std::string_view value) {
    std::string out = ok ? "{\"ok\":" : "{\"err\":";
    out += value;
    out += '}';
    return out;
}

void wipe(std::string& text) {
    explicit_bzero(text.data(), text.size());
    text.clear();
}

std::filesystem::path user_download_dir() {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        dir != nullptr && *dir == '/') {
        return dir;
    }
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

}  // namespace

bool open_with_desktop(std::string_view url) {
    if (!is_openable_link(url))
        return false;
    GError* error = nullptr;
    const std::string text(url);
    GAppLaunchContext* launch = g_app_launch_context_new();
    gtk::keep_webkit_environment_out(launch);
    const gboolean ok = g_app_info_launch_default_for_uri(text.c_str(), launch, &error);
    g_object_unref(launch);
    if (error != nullptr)
        g_error_free(error);
    return ok != FALSE;
}

// ---------------------------------------------------------------------------

struct GtkHost::Impl {
    struct View {
        Impl* impl = nullptr;
        std::string label;
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        WebKitUserContentManager* content = nullptr;
        bool loaded = false;
        std::string_view unheard_events;
        // Pieces of text waiting until the page has taken the last call and
        // the interval since it has passed; main thread only.
        PageEventQueue waiting;
        int calls_out = 0;        // events handed to the page and not yet taken
        gint64 last_call_us = 0;  // monotonic time of the last one
        guint pace_timer = 0;
    };

    // A page call waiting for its answer: the page's promise and the script
    // context its answer is made in. Touched on the main thread only.
    struct PendingReply {
        WebKitScriptMessageReply* reply = nullptr;
        JSCContext* context = nullptr;
    };

    GtkHost* host = nullptr;
    GtkHostOptions options;
    std::filesystem::path download_dir;
    WebKitWebsiteDataManager* data_manager = nullptr;
    WebKitWebContext* context = nullptr;
    GCancellable* cancellable = nullptr;
    GMainLoop* loop = nullptr;
    std::array<View, app_windows.size()> views;
    // The session's own dark preference, read before the first change.
    std::optional<bool> session_prefers_dark;

    // A page call that came before the bridge opened.
    struct HeldCall {
        std::uint64_t id = 0;
        std::string name;
        json::Value arguments;
        std::string label;
    };

    // Main thread only.
    bool bridge_open = false;
    std::deque<HeldCall> held;
    std::map<std::uint64_t, PendingReply> replies;
    std::uint64_t next_reply = 1;

    // The desktop facilities; main thread only. No shortcuts when the X
    // connection of their own could not be opened: every registration fails.
    std::optional<gtk::X11Shortcuts> shortcuts;
    std::optional<gtk::TrayIndicator> tray;

    std::atomic<int> exit_code{0};
    std::atomic<bool> restart{false};

    View* find(std::string_view label) {
        for (View& v : views) {
            if (v.label == label)
                return &v;
        }
        return nullptr;
    }

    // ---- start ----

    void make_context() {
        const std::filesystem::path website = options.data_dir / "webkit";
        // Browser storage holds what the pages keep of the user's text.
        (void)platform::create_private_directories(website);  // WebKit reports its own failures
        ::chmod(website.c_str(), platform::private_directory_mode);
        const std::filesystem::path cache =
            options.cache_dir.empty() ? website / "cache" : options.cache_dir;
        (void)platform::create_private_directories(cache);
        data_manager = webkit_website_data_manager_new(
            "base-data-directory", website.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context = webkit_web_context_new_with_website_data_manager(data_manager);
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_register_uri_scheme(context, std::string(app_scheme).c_str(),
                                               &Impl::on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security,
                                                              std::string(app_scheme).c_str());
        g_signal_connect(context, "download-started", G_CALLBACK(&Impl::on_download_started), this);
        if (options.automation) {
            webkit_web_context_set_automation_allowed(context, TRUE);
            g_signal_connect(context, "automation-started",
                             G_CALLBACK(&Impl::on_automation_started), this);
        }
    }

    void make_window(View& v, const WindowSpec& spec) {
        v.impl = this;
        v.label = std::string(spec.label);
        v.unheard_events = spec.unheard_events;
        GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        v.window = GTK_WIDGET(window);
        g_object_ref_sink(v.window);
        gtk_window_set_title(window, std::string(spec.title).c_str());
        gtk_window_set_decorated(window, FALSE);
        const auto width = static_cast<gint>(spec.size.width);
        const auto height = static_cast<gint>(spec.size.height);
        gtk_window_set_default_size(window, width, height);
        if (!spec.resizable) {
            // Exactly this size, fixed by the size hints. A window GTK treats
            // as not resizable takes its content's natural size when that is
            // larger, and a web view's natural height is its page's: a
            // default font with taller lines made the toolbar 380x54.
            gtk_widget_set_size_request(v.window, width, height);
            GdkGeometry fixed{};
            fixed.min_width = fixed.max_width = width;
            fixed.min_height = fixed.max_height = height;
            gtk_window_set_geometry_hints(
                window, nullptr, &fixed,
                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        }
        if (spec.always_on_top)
            gtk_window_set_keep_above(window, TRUE);
        if (spec.transparent) {
            // Transparent where the page draws nothing, when a compositor can show it.
            GdkScreen* screen = gtk_widget_get_screen(v.window);
            if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
                rgba && gdk_screen_is_composited(screen)) {
                gtk_widget_set_visual(v.window, rgba);
            }
            gtk_widget_set_app_paintable(v.window, TRUE);
        }
        if (spec.min_size) {
            GdkGeometry hints{};
            hints.min_width = static_cast<gint>(spec.min_size->width);
            hints.min_height = static_cast<gint>(spec.min_size->height);
            gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        // Closing through the window manager hides the window: it stays for
        // the shell to show again.
        g_signal_connect(v.window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

        v.content = webkit_user_content_manager_new();
        const std::string script = bridge_script(spec.label);
        const std::string app_pages = std::string(app_origin) + "/*";
        const char* allow[] = {app_pages.c_str(), nullptr};
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(v.content, user_script);
        webkit_user_script_unref(user_script);
        const std::string handler_signal =
            "script-message-with-reply-received::" + std::string(bridge_handler_name);
        g_signal_connect(v.content, handler_signal.c_str(), G_CALLBACK(&Impl::on_page_message), &v);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            v.content, std::string(bridge_handler_name).c_str(), nullptr);

        v.view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", v.content,
            "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(v.view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
        // The pages are drawn on the CPU. Composited through GL where GL runs
        // on the CPU (no GPU, a virtual machine), a streamed answer got about
        // 15 frames a second, none for a second or two at its start, and its
        // text fell 230-270 ms behind the stream (p95); drawn on the CPU, 100
        // frames a second and 80-140 ms. Pages of text and controls need no
        // GPU. (WebDriver then takes a screenshot at the page's next paint.)
        // The program also turns WebKit's DMA-BUF renderer off for this
        // reason (webkit_environment.hpp): drawing on the GPU needs both back.
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        if (spec.transparent) {
            const GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(v.view, &clear);
        }
        g_signal_connect(v.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), &v);
        g_signal_connect(v.view, "create", G_CALLBACK(&Impl::on_create), &v);
        g_signal_connect(v.view, "load-changed", G_CALLBACK(&Impl::on_load_changed), &v);
        gtk_container_add(GTK_CONTAINER(v.window), GTK_WIDGET(v.view));
        gtk_widget_show(GTK_WIDGET(v.view));
        // The window exists on the display from the start, unmapped.
        gtk_widget_realize(v.window);
    }

    void load_pages() {
        const std::string url =
            options.entry_url.empty() ? std::string(app_entry_url) : options.entry_url;
        for (View& v : views)
            webkit_web_view_load_uri(v.view, url.c_str());
    }

    // The pages keep the last selection in local storage for the running
    // program only; it is emptied before they load.
    void clear_storage_then_load() {
        webkit_website_data_manager_clear(data_manager, WEBKIT_WEBSITE_DATA_LOCAL_STORAGE, 0,
                                          cancellable, &Impl::on_storage_cleared, this);
    }

    static void on_storage_cleared(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                 &error);
        if (error != nullptr) {
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (!cancelled)
                g_warning("velnara: local storage was not cleared: %s", error->message);
            g_error_free(error);
            if (cancelled)
                return;
        }
        static_cast<Impl*>(data)->load_pages();
    }

    // ---- assets ----

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        AssetAnswer answer = (uri != nullptr && path != nullptr && is_app_origin(uri))
                                 ? answer_asset(self->options.assets, path)
                                 : AssetAnswer{};
        const gsize size = answer.body.size();
        GBytes* bytes = g_bytes_new(answer.body.data(), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
        if (!answer.content_type.empty()) {
            webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
        }
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    std::string(content_security_policy).c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // ---- navigation, links, downloads ----

    void open_link(std::string_view url) {
        if (!is_openable_link(url))
            return;
        if (options.link_opener) {
            (void)options.link_opener(url);
        } else {
            (void)open_with_desktop(url);
        }
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* v = static_cast<View*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
            return FALSE;  // WebKit's own course (downloads)
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string target = uri != nullptr ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            v->impl->open_link(target);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
        const guint modifiers = webkit_navigation_action_get_modifiers(action);
        if (kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0) {
            v->impl->open_link(target);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // A file the page made (the exported Markdown) is saved, never shown in place of the page.
        if (target.starts_with("blob:") && is_app_origin(std::string_view(target).substr(5))) {
            webkit_policy_decision_download(decision);
            return TRUE;
        }
        // A view stays on the app origin, and a link in a page never replaces it.
        if (is_app_origin(target) && kind != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            kind != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED &&
            kind != WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    // window.open and links that target a new window: the link opener, never a view.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* v = static_cast<View*>(data);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr)
            v->impl->open_link(uri);
        return nullptr;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED)
            static_cast<View*>(data)->loaded = true;
    }

    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
        g_signal_connect(download, "decide-destination", G_CALLBACK(&Impl::on_decide_destination),
                         data);
    }

    static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested,
                                          gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto path =
            claim_download_path(self->download_dir, safe_download_name(suggested ? suggested : ""));
        if (!path) {
            g_warning("velnara: download not saved: %s", path.error().c_str());
            webkit_download_cancel(download);
            return TRUE;
        }
        // The empty file made to claim the name is ours to replace.
        webkit_download_set_allow_overwrite(download, TRUE);
        gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
        if (uri == nullptr) {
            webkit_download_cancel(download);
            return TRUE;
        }
        webkit_download_set_destination(download, uri);
        g_free(uri);
        return TRUE;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Velnara");
        webkit_application_info_set_version(info, VELNARA_VERSION_MAJOR, VELNARA_VERSION_MINOR,
                                            VELNARA_VERSION_PATCH);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_view), data);
    }

    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
        return static_cast<Impl*>(data)->find(chat_label)->view;
    }

    // ---- the page bridge ----

    static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
        auto* v = static_cast<View*>(data);
        // A page of another origin in this view can post here too.
        const char* uri = webkit_web_view_get_uri(v->view);
        if (uri == nullptr || !is_app_origin(uri)) {
            webkit_script_message_reply_return_error_message(
                reply, "the page bridge serves only the app's pages");
            return TRUE;
        }
        if (!jsc_value_is_string(value)) {
            webkit_script_message_reply_return_error_message(reply,
                                                             "a bridge message is JSON text");
            return TRUE;
        }
        gchar* raw = jsc_value_to_string(value);
        std::string text(raw != nullptr ? raw : "");
        if (raw != nullptr) {
            explicit_bzero(raw, text.size());
            g_free(raw);
        }
        const std::uint64_t id = v->impl->next_reply++;
        v->impl->replies.emplace(
            id, PendingReply{webkit_script_message_reply_ref(reply),
                             JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
        v->impl->serve(*v, id, text);
        wipe(text);
        return TRUE;
    }

    // Answers page call `id` with the JSON text {"ok": value} or {"err": value}.
    void answer(std::uint64_t id, bool ok, const std::string& value) {
        auto it = replies.find(id);
        if (it == replies.end())
            return;
        // Events emitted before the answer reach the pages before it.
        for (View& v : views)
            hand_over_waiting(v);
        PendingReply pending = it->second;
        replies.erase(it);
        const std::string text = answer_text(ok, value);
        JSCValue* result = jsc_value_new_string(pending.context, text.c_str());
        webkit_script_message_reply_return_value(pending.reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(pending.reply);
        g_object_unref(pending.context);
    }

    // Answers through the loop's queue, behind every event posted before it.
    void answer_later(std::uint64_t id, bool ok, std::string value) {
        host->post([this, id, ok, value = std::move(value)] { answer(id, ok, value); });
    }

    void serve(View& v, std::uint64_t id, const std::string& text) {
        auto parsed = json::parse(text);
        if (!parsed || !parsed->is_object()) {
            answer_later(id, false, json_string("the page bridge received a malformed message"));
            return;
        }
        json::Value& message = *parsed;
        const json::Value* kind = message.find("kind");
        const std::string_view k =
            (kind && kind->is_string()) ? std::string_view(kind->as_string()) : "";
        if (k == "invoke") {
            serve_invoke(v, id, message);
        } else if (k == "emit") {
            serve_emit(id, message);
        } else if (k == "window") {
            serve_window(v, id, message);
        } else {
            answer_later(id, false, json_string("the page bridge received a malformed message"));
        }
        // What is left of the message may hold a secret typed by the user;
        // which arguments do is the commands' knowledge, so every text goes,
        // as the message's raw text does.
        json::wipe_strings(message);
    }

    void serve_invoke(View& v, std::uint64_t id, json::Value& message) {
        const json::Value* cmd = message.find("cmd");
        if (!cmd || !cmd->is_string()) {
            answer_later(id, false, json_string("the page bridge received a malformed message"));
            return;
        }
        json::Value args = json::Value::object();
        for (json::Member& m : message.as_object()) {
            if (m.key == "args") {
                args = std::move(m.value);
                break;
            }
        }
        args.canonicalize();
        HeldCall call{id, cmd->as_string(), std::move(args), v.label};
        // Calls that come before the bridge opens wait for it, in order.
        if (!bridge_open || !held.empty()) {
            held.push_back(std::move(call));
            return;
        }
        dispatch(std::move(call));
    }

    // The arguments are moved on: the host keeps no copy of its own (a
    // typed secret among them).
    void dispatch(HeldCall call) {
        host->serve_call(call.id, std::move(call.name), std::move(call.arguments),
                         std::move(call.label), nullptr);
    }

    void serve_held() {
        while (!held.empty() && bridge_open) {
            HeldCall call = std::move(held.front());
            held.pop_front();
            dispatch(std::move(call));
        }
    }

    void serve_emit(std::uint64_t id, const json::Value& message) {
        const json::Value* event = message.find("event");
        if (!event || !event->is_string() || event->as_string() != page_event) {
            const std::string name = (event && event->is_string()) ? event->as_string() : "";
            answer_later(id, false, json_string("event.emit of \"" + name + "\" not allowed"));
            return;
        }
        const json::Value* payload = message.find("payload");
        if (auto sent = host->emit(event->as_string(),
                                   payload ? json::to_text(*payload) : std::string("null"));
            !sent)
            platform::report_failure("delivery of " + event->as_string(), sent.error().message);
        answer_later(id, true, "null");
    }

    void serve_window(View& v, std::uint64_t id, const json::Value& message) {
        const json::Value* op_value = message.find("op");
        const std::string op = (op_value && op_value->is_string()) ? op_value->as_string() : "";
        auto done = [&](HostResult<std::string> r) {
            if (r) {
                answer_later(id, true, std::move(*r));
            } else {
                answer_later(id, false, json_string(r.error().message));
            }
        };
        auto null_or = [](HostResult<void> r) -> HostResult<std::string> {
            if (!r)
                return std::unexpected(r.error());
            return std::string("null");
        };
        if (op == "cursor_position") {
            auto p = host->cursor_position();
            if (!p)
                return done(std::unexpected(p.error()));
            return done(point_json(*p));
        }
        if (op == "outer_position") {
            auto p = host->window_position(v.label);
            if (!p)
                return done(std::unexpected(p.error()));
            return done(point_json(*p));
        }
        if (op == "outer_size") {
            auto s = host->window_size(v.label);
            if (!s)
                return done(std::unexpected(s.error()));
            return done("{\"width\":" + std::to_string(s->width) +
                        ",\"height\":" + std::to_string(s->height) + "}");
        }
        if (op == "set_always_on_top") {
            const json::Value* value = message.find("value");
            return done(null_or(
                host->set_always_on_top(v.label, value && value->is_bool() && value->as_bool())));
        }
        if (op == "toggle_maximize")
            return done(null_or(host->toggle_maximize(v.label)));
        if (op == "start_dragging")
            return done(null_or(host->start_dragging(v.label)));
        done(failure("window." + op + " not allowed"));
    }

    static std::string point_json(Point p) {
        return "{\"x\":" + std::to_string(p.x) + ",\"y\":" + std::to_string(p.y) + "}";
    }

    // Events go to every app page that listens for them through the bridge's
    // hidden function, the name and the payload's JSON text as arguments.
    // Pieces of text wait for the page to take the last call (see pace), and
    // any other event first hands over the pieces waiting before it.
    void deliver_event(const std::string& event, const std::string& payload) {
        if (!valid_utf8(event) || !valid_utf8(payload))
            return;
        for (View& v : views) {
            if (!v.unheard_events.empty() && event.starts_with(v.unheard_events))
                continue;
            hand_over_waiting(v);
            call_page(v, event, payload);
        }
    }

    // The piece's text is written as the JSON writer writes it, valid UTF-8
    // whatever it held; its name and head are checked as an event's are.
    void deliver_piece(const std::string& event, const std::string& head, std::string_view text) {
        if (!valid_utf8(event) || !valid_utf8(head))
            return;
        for (View& v : views) {
            if (!v.unheard_events.empty() && event.starts_with(v.unheard_events))
                continue;
            v.waiting.push_piece(event, TextPiece{head, text});
            pace(v);
        }
    }

    static bool valid_utf8(std::string_view text) {
        return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != FALSE;
    }

    // Hands over the waiting pieces once the page has taken the last call and
    // the interval since it has passed, or at once when too much waits.
    void pace(View& v) {
        if (v.waiting.empty())
            return;
        if (v.waiting.full()) {
            hand_over_waiting(v);
            return;
        }
        if (v.calls_out > 0)
            return;  // on_page_took paces again
        const gint64 wait = v.last_call_us + piece_interval_us - g_get_monotonic_time();
        if (wait <= 0) {
            hand_over_waiting(v);
            return;
        }
        if (v.pace_timer == 0) {
            v.pace_timer = g_timeout_add_full(
                G_PRIORITY_DEFAULT, static_cast<guint>((wait + 999) / 1000),
                [](gpointer data) -> gboolean {
                    auto* view = static_cast<View*>(data);
                    view->pace_timer = 0;
                    view->impl->pace(*view);
                    return G_SOURCE_REMOVE;
                },
                &v, nullptr);
        }
    }

    void hand_over_waiting(View& v) {
        if (v.pace_timer != 0) {
            g_source_remove(v.pace_timer);
            v.pace_timer = 0;
        }
        if (v.waiting.empty())
            return;
        for (QueuedEvent& e : v.waiting.take())
            call_page(v, e.name, e.payload);
    }

    void call_page(View& v, const std::string& event, const std::string& payload) {
        const char* uri = webkit_web_view_get_uri(v.view);
        if (uri == nullptr || !is_app_origin(uri))
            return;
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert_value(&args, "event", g_variant_new_string(event.c_str()));
        g_variant_dict_insert_value(&args, "payload", g_variant_new_string(payload.c_str()));
        ++v.calls_out;
        v.last_call_us = g_get_monotonic_time();
        webkit_web_view_call_async_javascript_function(
            v.view, deliver_event_body.data(), static_cast<gssize>(deliver_event_body.size()),
            g_variant_dict_end(&args), nullptr, nullptr, cancellable, &Impl::on_page_took, &v);
    }

    // The page's script thread has run the call (or the call failed: the
    // page is going, or the host is ending).
    static void on_page_took(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr)
            g_object_unref(value);
        if (error != nullptr)
            g_error_free(error);
        auto* v = static_cast<View*>(data);
        --v->calls_out;
        if (v->view != nullptr)
            v->impl->pace(*v);
    }

    // ---- windows ----

    HostResult<GtkWindow*> window_of(std::string_view label) {
        View* v = find(label);
        if (v == nullptr)
            return failure("window not found: " + std::string(label));
        return GTK_WINDOW(v->window);
    }

    // A window-manager timestamp, so that focus stealing prevention lets the
    // shell's own request through.
    static guint32 server_time(GtkWindow* window) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk))
            return gdk_x11_get_server_time(gdk);
        return GDK_CURRENT_TIME;
    }

    void teardown() {
        for (View& v : views) {
            if (v.pace_timer != 0)
                g_source_remove(v.pace_timer);
            v.pace_timer = 0;
            (void)v.waiting.take();
        }
        for (auto& [id, pending] : replies) {
            webkit_script_message_reply_return_error_message(pending.reply,
                                                             "the program is ending");
            webkit_script_message_reply_unref(pending.reply);
            g_object_unref(pending.context);
        }
        replies.clear();
        held.clear();
        for (View& v : views) {
            if (v.window != nullptr) {
                gtk_widget_destroy(v.window);
                g_object_unref(v.window);
                v.window = nullptr;
                v.view = nullptr;
            }
            if (v.content != nullptr) {
                g_object_unref(v.content);
                v.content = nullptr;
            }
        }
        if (context != nullptr)
            g_object_unref(context);
        if (data_manager != nullptr)
            g_object_unref(data_manager);
        context = nullptr;
        data_manager = nullptr;
    }
};

// ---------------------------------------------------------------------------

GtkHost::GtkHost(GtkHostOptions options)
    : impl_(std::make_unique<Impl>()), main_thread_(std::this_thread::get_id()) {
    impl_->host = this;
    impl_->options = std::move(options);
    impl_->download_dir =
        impl_->options.download_dir.empty() ? user_download_dir() : impl_->options.download_dir;
    impl_->loop = g_main_loop_new(nullptr, FALSE);
    impl_->cancellable = g_cancellable_new();
    install_default_window_icon();
    impl_->make_context();
    for (std::size_t i = 0; i < app_windows.size(); ++i)
        impl_->make_window(impl_->views[i], app_windows[i]);
    impl_->clear_storage_then_load();
    // Key events of the grabs come on a connection of the shortcuts' own.
    GdkDisplay* display = gdk_display_get_default();
    auto shortcuts =
        gtk::X11Shortcuts::open(display != nullptr ? gdk_display_get_name(display) : "",
                                [this](std::function<void()> task) { post_impl(std::move(task)); });
    if (shortcuts) {
        impl_->shortcuts.emplace(std::move(*shortcuts));
    } else {
        g_warning("velnara: no global shortcuts: %s", shortcuts.error().message.c_str());
    }
}

GtkHost::~GtkHost() {
    // Window calls from other threads fail from here on, so a capture still
    // running on a shortcut's release thread ends while the grabs go.
    stop_loop();
    impl_->tray.reset();
    impl_->shortcuts.reset();
    g_cancellable_cancel(impl_->cancellable);
    impl_->teardown();
    {
        std::lock_guard lock(queue_mutex_);
        queue_.clear();
    }
    while (g_idle_remove_by_data(this)) {
    }
    // Let WebKit finish what the views' destruction started.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_object_unref(impl_->cancellable);
    g_main_loop_unref(impl_->loop);
}

int GtkHost::run() {
    post_impl([this] { open_bridge(); });
    if (!stopping())
        g_main_loop_run(impl_->loop);
    return impl_->exit_code;
}

void GtkHost::open_bridge() {
    impl_->bridge_open = true;
    impl_->serve_held();
}

bool GtkHost::stopping() {
    std::lock_guard lock(wait_mutex_);
    return stopping_;
}

bool GtkHost::restart_requested() const {
    return impl_->restart;
}

void GtkHost::stop_loop() {
    {
        std::lock_guard lock(wait_mutex_);
        stopping_ = true;
    }
    wait_cv_.notify_all();
    g_main_loop_quit(impl_->loop);
}

void GtkHost::post_impl(std::function<void()> task) {
    bool schedule = false;
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(std::move(task));
        if (!drain_scheduled_) {
            drain_scheduled_ = true;
            schedule = true;
        }
    }
    if (schedule) {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                return static_cast<GtkHost*>(data)->drain() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            this, nullptr);
    }
}

bool GtkHost::drain() {
    for (int n = 0; n < tasks_per_turn; ++n) {
        std::function<void()> task;
        {
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty()) {
                drain_scheduled_ = false;
                return false;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
    return true;
}

bool GtkHost::on_main_thread_impl() const {
    return std::this_thread::get_id() == main_thread_;
}

void GtkHost::exit_impl(int code) {
    impl_->exit_code = code;
    stop_loop();
}

void GtkHost::restart_impl() {
    impl_->restart = true;
    exit(0);
}

template <class T>
HostResult<T> GtkHost::on_loop(std::function<HostResult<T>()> f) {
    if (on_main_thread())
        return f();
    auto result = std::make_shared<std::optional<HostResult<T>>>();
    if (stopping())
        return failure("the event loop has ended");
    post_impl([this, f = std::move(f), result] {
        HostResult<T> r = f();
        {
            std::lock_guard lock(wait_mutex_);
            *result = std::move(r);
        }
        wait_cv_.notify_all();
    });
    std::unique_lock lock(wait_mutex_);
    wait_cv_.wait(lock, [&] { return result->has_value() || stopping_; });
    if (result->has_value())
        return std::move(**result);
    return failure("the event loop has ended");
}

bool GtkHost::window_exists_impl(std::string_view label) {
    return impl_->find(label) != nullptr;
}

HostResult<void> GtkHost::show_window_impl(std::string_view label) {
    return on_loop<void>([this, label = std::string(label)]() -> HostResult<void> {
        auto w = impl_->window_of(label);
        if (!w)
            return std::unexpected(w.error());
        gtk_widget_show(GTK_WIDGET(*w));
        return {};
    });
}

HostResult<void> GtkHost::show_window_inactive_impl(std::string_view label) {
    return on_loop<void>([this, label = std::string(label)]() -> HostResult<void> {
        auto w = impl_->window_of(label);
        if (!w)
            return std::unexpected(w.error());
        // Mapped with a user time of 0, which window managers take as "do not focus".
        gtk_window_set_focus_on_map(*w, FALSE);
        gtk_widget_show(GTK_WIDGET(*w));
        gtk_window_set_focus_on_map(*w, TRUE);
        return {};
    });
}

HostResult<void> GtkHost::hide_window_impl(std::string_view label) {
    return on_loop<void>([this, label = std::string(label)]() -> HostResult<void> {
        auto w = impl_->window_of(label);
        if (!w)
            return std::unexpected(w.error());
        gtk_widget_hide(GTK_WIDGET(*w));
        return {};
    });
}

HostResult<void> GtkHost::focus_window_impl(std::string_view label) {
    return on_loop<void>([this, label = std::string(label)]() -> HostResult<void> {
        auto w = impl_->window_of(label);
        if (!w)
            return std::unexpected(w.error());
        gtk_window_present_with_time(*w, Impl::server_time(*w));
        return {};
    });
}

HostResult<void> GtkHost::set_window_position_impl(std::string_view label, Point position) {
    return on_loop<void>([this, label = std::string(label), position]() -> HostResult<void> {
        auto w = impl_->window_of(label);
        if (!w)
            return std::unexpected(w.error());
        const int scale = scale_factor();
        gtk_window_move(*w, position.x / scale, position.y / scale);
        return {};
    });
}

HostResult<Point> GtkHost::window_position_impl(std::string_view label) {
    return on_loop<Point>([this, label = std::string(label)]() -> HostResult<Point> {
        auto w = impl_->window_of(label);
        if (!w)
            return std::unexpected(w.error());
        int x = 0;
        int y = 0;
        gtk_window_get_position(*w, &x, &y);
        const int scale = scale_factor();
        return Point{x * scale, y * scale};
    });
}

HostResult<Size> GtkHost::window_size_impl(std::string_view label) {
    return on_loop<Size>([this, label = std::string(label)]() -> HostResult<Size> {
        auto w = impl_->window_of(label);
        if (!w)
            return std::unexpected(w.error());
        int width = 0;
        int height = 0;
        gtk_window_get_size(*w, &width, &height);
        const int scale = scale_factor();
        return Size{static_cast<std::uint32_t>(std::max(0, width * scale)),
                    static_cast<std::uint32_t>(std::max(0, height * scale))};
    });
}

HostResult<void> GtkHost::set_always_on_top_impl(std::string_view label, bool on_top) {
    return on_loop<void>([this, label = std::string(label), on_top]() -> HostResult<void> {
        auto w = impl_->window_of(label);
        if (!w)
            return std::unexpected(w.error());
        gtk_window_set_keep_above(*w, on_top ? TRUE : FALSE);
        return {};
    });
}

HostResult<void> GtkHost::toggle_maximize_impl(std::string_view label) {
    return on_loop<void>([this, label = std::string(label)]() -> HostResult<void> {
        auto w = impl_->window_of(label);
        if (!w)
            return std::unexpected(w.error());
        if (gtk_window_is_maximized(*w)) {
            gtk_window_unmaximize(*w);
        } else {
            gtk_window_maximize(*w);
        }
        return {};
    });
}

HostResult<void> GtkHost::start_dragging_impl(std::string_view label) {
    return on_loop<void>([this, label = std::string(label)]() -> HostResult<void> {
        auto w = impl_->window_of(label);
        if (!w)
            return std::unexpected(w.error());
        GdkDisplay* display = gdk_display_get_default();
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        int x = 0;
        int y = 0;
        GdkModifierType mask{};
        gdk_window_get_device_position(gdk_get_default_root_window(), pointer, &x, &y, &mask);
        // A press already released would leave the window stuck to the pointer.
        if ((mask & GDK_BUTTON1_MASK) == 0)
            return {};
        gtk_window_begin_move_drag(*w, 1, x, y, Impl::server_time(*w));
        return {};
    });
}

HostResult<Point> GtkHost::cursor_position_impl() {
    return on_loop<Point>([]() -> HostResult<Point> {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr)
            return failure("no display");
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        if (pointer == nullptr)
            return failure("no pointer");
        int x = 0;
        int y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        const int scale = scale_factor();
        return Point{x * scale, y * scale};
    });
}

HostResult<std::optional<Monitor>> GtkHost::monitor_at_impl(Point point) {
    return on_loop<std::optional<Monitor>>([point]() -> HostResult<std::optional<Monitor>> {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr)
            return failure("no display");
        // Containment is tested here: GDK answers its first monitor for a
        // point outside all of them.
        const int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
            GdkRectangle geometry;
            GdkRectangle work;
            gdk_monitor_get_geometry(monitor, &geometry);
            gdk_monitor_get_workarea(monitor, &work);
            const Rect bounds = physical(geometry, scale);
            if (bounds.contains(point))
                return std::optional<Monitor>(Monitor{bounds, physical(work, scale)});
        }
        return std::optional<Monitor>{};
    });
}

void GtkHost::deliver_impl(const PageMessage& message) {
    if (message.kind == PageMessage::Kind::Reply) {
        impl_->answer(message.call_id, message.ok, message.payload);
    } else {
        impl_->deliver_event(message.name, message.payload);
    }
}

void GtkHost::queue_piece_impl(std::string_view event, TextPiece piece) {
    post_impl([this, event = std::string(event), head = std::string(piece.head),
               text = std::string(piece.text)] { impl_->deliver_piece(event, head, text); });
}

HostResult<void> GtkHost::emit_impl(std::string_view) {
    if (stopping())
        return failure("the event loop has ended");
    return {};
}

HostResult<void> GtkHost::create_tray_impl(std::vector<TrayItem> items,
                                           std::function<void(std::string_view)> on_item,
                                           std::function<void()> on_icon_activate) {
    std::vector<gtk::TrayEntry> entries;
    entries.reserve(items.size());
    for (TrayItem& item : items)
        entries.push_back(
            gtk::TrayEntry{std::move(item.id), std::move(item.label), item.separator});
    return on_loop<void>([this, entries = std::move(entries), on_item = std::move(on_item),
                          on_icon = std::move(on_icon_activate)]() mutable -> HostResult<void> {
        impl_->tray.reset();
        auto tray = gtk::TrayIndicator::create(
            std::move(entries), std::move(on_item), std::move(on_icon),
            [this](std::function<void()> task) { post_impl(std::move(task)); });
        if (!tray)
            return failure(tray.error().message);
        impl_->tray.emplace(std::move(*tray));
        return {};
    });
}

HostResult<void> GtkHost::set_tray_item_label_impl(std::string_view id, std::string label) {
    return on_loop<void>(
        [this, id = std::string(id), label = std::move(label)]() mutable -> HostResult<void> {
            if (!impl_->tray)
                return failure("there is no tray");
            if (auto set = impl_->tray->set_label(id, std::move(label)); !set)
                return failure(set.error().message);
            return {};
        });
}

HostResult<void> GtkHost::register_shortcut_impl(std::string_view text, ShortcutHandler handler) {
    return on_loop<void>([this, text = std::string(text),
                          handler = std::move(handler)]() mutable -> HostResult<void> {
        if (!impl_->shortcuts)
            return failure("global shortcuts are not available: " + text);
        auto registered = impl_->shortcuts->register_shortcut(
            text, [handler = std::move(handler)](gtk::KeyState state) {
                handler(state == gtk::KeyState::Pressed ? ShortcutState::Pressed
                                                        : ShortcutState::Released);
            });
        if (!registered)
            return failure(registered.error().message);
        return {};
    });
}

HostResult<void> GtkHost::unregister_shortcut_impl(std::string_view text) {
    return on_loop<void>([this, text = std::string(text)]() -> HostResult<void> {
        if (!impl_->shortcuts)
            return failure("shortcut is not registered: " + text);
        if (auto freed = impl_->shortcuts->unregister_shortcut(text); !freed)
            return failure(freed.error().message);
        return {};
    });
}

HostResult<void> GtkHost::open_link_impl(std::string_view url) {
    if (!is_openable_link(url))
        return failure("links of this kind are not opened: " + std::string(url));
    return on_loop<void>([this, url = std::string(url)]() -> HostResult<void> {
        impl_->open_link(url);
        return {};
    });
}

// WebKitGTK draws a select field's open option list as a GTK menu, in the GTK
// theme's look whatever the page's colour scheme: the application's dark
// preference follows the pages' theme, and goes back to the session's own for
// the system theme.
void GtkHost::set_native_theme_impl(NativeTheme theme) {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr)
        return;
    gboolean now = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
    if (!impl_->session_prefers_dark)
        impl_->session_prefers_dark = now != FALSE;
    const bool dark =
        theme == NativeTheme::Session ? *impl_->session_prefers_dark : theme == NativeTheme::Dark;
    // Written only on a change: each write has GTK restyle its widgets.
    if (dark != (now != FALSE))
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

WebKitWebView* GtkHost::web_view(std::string_view label) const {
    Impl::View* v = impl_->find(label);
    return v ? v->view : nullptr;
}

GtkWindow* GtkHost::gtk_window(std::string_view label) const {
    Impl::View* v = impl_->find(label);
    return v ? GTK_WINDOW(v->window) : nullptr;
}

bool GtkHost::pages_loaded() const {
    for (const Impl::View& v : impl_->views) {
        if (!v.loaded)
            return false;
    }
    return true;
}

}  // namespace velnara::host
