#include "capture/desktop/x11/atspi_desktop.hpp"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread_name.hpp"
#include "platform/utf16.hpp"

namespace velnara::desktop::x11 {

inline constexpr const char* atspi_thread_name = "velnara-atspi";
// Each AT-SPI call gives up after this; a stopped application otherwise
// holds the caller for fifteen seconds.
inline constexpr int atspi_call_timeout_ms = 200;
// Objects examined at most when looking for the deepest focused object.
inline constexpr int max_focus_walk = 400;
// How deep embedded objects are followed.
inline constexpr int max_embedding_depth = 8;

// ---- the owner thread ----

class AtspiOwner {
  public:
    AtspiOwner() = default;
    ~AtspiOwner() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    AtspiOwner(const AtspiOwner&) = delete;
    AtspiOwner& operator=(const AtspiOwner&) = delete;

    void start() {
        std::promise<bool> ready;
        auto connected = ready.get_future();
        thread_ = std::thread([this, ready = std::move(ready)]() mutable { run(ready); });
        available_ = connected.get();
    }

    bool available() const { return available_; }

    // Runs `work` on the owner thread and waits for it; none when AT-SPI is
    // not there.
    template <class F>
    auto call(F work) -> std::optional<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        if (!available_)
            return std::nullopt;
        std::packaged_task<R()> task(std::move(work));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return std::nullopt;
            tasks_.emplace_back([&task] { task(); });
        }
        wake_.notify_one();
        return result.get();
    }

    // Drops a reference on the owner thread, where libatspi's cache lives.
    void release(gpointer object) {
        if (!object)
            return;
        {
            std::lock_guard lock(mutex_);
            if (!stopping_) {
                tasks_.emplace_back([object] { g_object_unref(object); });
                wake_.notify_one();
                return;
            }
        }
    }

  private:
    void run(std::promise<bool>& ready) {
        platform::ThreadNameScope name(atspi_thread_name);
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        const int initialised = atspi_init();
        const bool connected = initialised == 0 || initialised == 1;
        if (connected) {
            atspi_set_main_context(context);
            atspi_set_timeout(atspi_call_timeout_ms, atspi_call_timeout_ms);
        }
        ready.set_value(connected);
        for (;;) {
            std::function<void()> task;
            {
                // Idle, the thread sleeps until a task comes. It does not
                // wait on the bus: the program's own windows export their
                // accessibility through libatspi's connection too, and their
                // requests must not be served on this thread while GTK runs
                // on the main one.
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
                if (!tasks_.empty()) {
                    task = std::move(tasks_.front());
                    tasks_.pop_front();
                } else if (stopping_) {
                    break;
                }
            }
            // libatspi's bus connection is shared with the program's own
            // accessibility bridge, which runs it on the main loop. While a
            // task's calls wait for their replies the connection is ours
            // alone: a reply read by the main loop would leave the call
            // waiting out its time-out and failing. Between tasks the main
            // loop serves the program's own windows again.
            DBusConnection* bus = atspi_get_a11y_bus();
            if (bus)
                atspi_dbus_connection_setup_with_g_main(bus, context);
            // The bus's messages that came meanwhile (cache updates) are
            // dispatched before and after each task.
            for (int i = 0; i < 4096 && g_main_context_iteration(context, FALSE); ++i) {
            }
            task();
            for (int i = 0; i < 64 && g_main_context_iteration(context, FALSE); ++i) {
            }
            if (bus)
                atspi_dbus_connection_setup_with_g_main(bus, nullptr);
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread thread_;
    bool available_ = false;
    std::mutex mutex_;  // guards tasks_ and stopping_
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
};

std::shared_ptr<AtspiOwner> start_atspi_owner() {
    auto owner = std::make_shared<AtspiOwner>();
    owner->start();
    return owner;
}

void enable_desktop_accessibility() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error)
            g_error_free(error);
        return;
    }
    GVariant* current = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    bool enabled = false;
    if (current) {
        GVariant* boxed = nullptr;
        g_variant_get(current, "(v)", &boxed);
        if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN)) {
            enabled = g_variant_get_boolean(boxed);
        }
        if (boxed)
            g_variant_unref(boxed);
        g_variant_unref(current);
    }
    if (!enabled) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
    }
    g_object_unref(bus);
}

namespace {

// ---- references and small helpers (owner thread only) ----

// A reference to an AT-SPI object, given back on the owner thread.
class Ref {
  public:
    Ref() = default;
    Ref(std::shared_ptr<AtspiOwner> owner, AtspiAccessible* object)
        : owner_(std::move(owner)), object_(object) {}
    ~Ref() {
        if (object_)
            owner_->release(object_);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    AtspiAccessible* get() const { return object_; }

  private:
    std::shared_ptr<AtspiOwner> owner_;
    AtspiAccessible* object_ = nullptr;
};

struct ErrorSlot {
    GError* error = nullptr;
    ~ErrorSlot() {
        if (error)
            g_error_free(error);
    }
    GError** out() {
        if (error)
            g_clear_error(&error);
        return &error;
    }
    bool failed() const { return error != nullptr; }
};

template <class T>
struct Unref {
    T* object;
    ~Unref() {
        if (object)
            g_object_unref(object);
    }
};

bool has_state(AtspiAccessible* object, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(object);
    if (!states)
        return false;
    const bool found = atspi_state_set_contains(states, state);
    g_object_unref(states);
    return found;
}

bool is_password(AtspiAccessible* object) {
    ErrorSlot e;
    return atspi_accessible_get_role(object, e.out()) == ATSPI_ROLE_PASSWORD_TEXT;
}

std::vector<AtspiAccessible*> children(AtspiAccessible* object, int limit) {
    std::vector<AtspiAccessible*> out;
    ErrorSlot e;
    const int count = atspi_accessible_get_child_count(object, e.out());
    for (int i = 0; i < count && i < limit; ++i) {
        if (AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, e.out())) {
            out.push_back(child);
        }
    }
    return out;
}

// The application registered by `pid`, with a reference, or null.
AtspiAccessible* application_of(desktop::ProcessId pid) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop)
        return nullptr;
    Unref<AtspiAccessible> desktop_ref{desktop};
    std::vector<AtspiAccessible*> apps = children(desktop, 512);
    AtspiAccessible* found = nullptr;
    for (AtspiAccessible*& app : apps) {
        ErrorSlot e;
        if (!found && atspi_accessible_get_process_id(app, e.out()) == pid && !e.failed()) {
            found = app;
            app = nullptr;
        }
    }
    for (AtspiAccessible* app : apps) {
        if (app)
            g_object_unref(app);
    }
    return found;
}

// The application's window for the window in front: the active one, else the
// one with its title, else the first.
AtspiAccessible* frame_of(AtspiAccessible* app, const std::string& title) {
    std::vector<AtspiAccessible*> frames = children(app, 256);
    AtspiAccessible* found = nullptr;
    for (AtspiAccessible*& frame : frames) {
        if (has_state(frame, ATSPI_STATE_ACTIVE)) {
            found = std::exchange(frame, nullptr);
            break;
        }
    }
    for (AtspiAccessible*& frame : frames) {
        if (found || !frame)
            continue;
        ErrorSlot e;
        gchar* name = atspi_accessible_get_name(frame, e.out());
        if (name && title == name)
            found = std::exchange(frame, nullptr);
        g_free(name);
    }
    if (!found && !frames.empty())
        found = std::exchange(frames.front(), nullptr);
    for (AtspiAccessible* frame : frames) {
        if (frame)
            g_object_unref(frame);
    }
    return found;
}

// The focused object below `frame`: the deepest FOCUSED object of a walk
// (web content's containers report FOCUSED too: the deepest is the one). No
// Collection query: the application answers it by visiting every object it
// has, and LibreOffice Calc, asked so, creates every cell of its sheet and
// stays busy for minutes, deaf to typing and to the copy key. The walk is
// bounded.
AtspiAccessible* focused_below(AtspiAccessible* frame) {
    // GTK 4.8 reports SHOWING on its windows only; every object below them
    // is VISIBLE at most. Where no child of the window shows, VISIBLE stands
    // in for SHOWING.
    bool visible_shows = false;
    {
        std::vector<AtspiAccessible*> kids = children(frame, 256);
        bool any_showing = false;
        for (AtspiAccessible* kid : kids) {
            any_showing = any_showing || has_state(kid, ATSPI_STATE_SHOWING);
            visible_shows = visible_shows || has_state(kid, ATSPI_STATE_VISIBLE);
            g_object_unref(kid);
        }
        visible_shows = visible_shows && !any_showing;
    }
    // Depth first, so that a later, deeper FOCUSED object replaces its ancestor.
    AtspiAccessible* deepest = nullptr;
    int deepest_depth = -1;
    int examined = 0;
    std::vector<std::pair<AtspiAccessible*, int>> stack{{g_object_ref(frame), 0}};
    while (!stack.empty()) {
        auto [object, depth] = stack.back();
        stack.pop_back();
        if (++examined > max_focus_walk) {
            g_object_unref(object);
            continue;
        }
        bool focused = false, showing = false, visible = false, stateless = true;
        if (AtspiStateSet* states = atspi_accessible_get_state_set(object)) {
            GArray* all = atspi_state_set_get_states(states);
            stateless = !all || all->len == 0;
            if (all)
                g_array_free(all, TRUE);
            focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
            showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
            visible = atspi_state_set_contains(states, ATSPI_STATE_VISIBLE);
            g_object_unref(states);
        }
        if (depth > deepest_depth && focused) {
            if (deepest)
                g_object_unref(deepest);
            deepest = g_object_ref(object);
            deepest_depth = depth;
        }
        // Only showing objects hold the focus below them. The objects that
        // join two processes (a web view and its web content) report no
        // state at all, and web content's scroll pane reports FOCUSED
        // without SHOWING: the walk goes through both.
        if (depth == 0 || showing || (visible_shows && visible) || focused || stateless) {
            std::vector<AtspiAccessible*> kids = children(object, 256);
            for (auto it = kids.rbegin(); it != kids.rend(); ++it)
                stack.emplace_back(*it, depth + 1);
        }
        g_object_unref(object);
    }
    return deepest;
}

// ---- texts ----

constexpr char32_t object_replacement = 0xFFFC;
constexpr char32_t byte_order_mark = 0xFEFF;

bool has_text_iface(AtspiAccessible* object) {
    AtspiText* text = atspi_accessible_get_text_iface(object);
    if (text)
        g_object_unref(text);
    return text != nullptr;
}

std::u32string decode(const char* utf8) {
    std::u32string out;
    if (!utf8)
        return out;
    for (const char* p = utf8; *p;) {
        const gunichar c = g_utf8_get_char_validated(p, -1);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            out.push_back(0xFFFD);
            ++p;
            continue;
        }
        out.push_back(c);
        p = g_utf8_next_char(p);
    }
    return out;
}

void append_utf16(std::u16string& out, char32_t c) {
    if (c >= 0x10000) {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(c));
    }
}

std::u32string object_text(AtspiText* text, int start, int end) {
    ErrorSlot e;
    gchar* raw = atspi_text_get_text(text, start, end, e.out());
    std::u32string out = decode(raw);
    g_free(raw);
    return out;
}

// Chromium converts its selection offsets from UTF-16 units to characters
// twice: after an astral character it reports g(c) for the true character
// offset c, where g(u) counts the characters in the first u units of the
// text. A selection that second conversion cannot place (an end inside a
// surrogate pair) it reports as empty, and it stays so.
bool converts_offsets_twice(AtspiAccessible* object) {
    ErrorSlot e;
    gchar* toolkit = atspi_accessible_get_toolkit_name(object, e.out());
    const bool chromium = toolkit && g_ascii_strcasecmp(toolkit, "Chromium") == 0;
    g_free(toolkit);
    return chromium;
}

// The true character offset for an offset `reported` as g(c): the number of
// units in which `reported` characters fit.
int undo_double_conversion(const std::u32string& chars, int reported) {
    int units = 0, counted = 0;
    for (char32_t c : chars) {
        if (counted >= reported)
            break;
        units += c >= 0x10000 ? 2 : 1;
        ++counted;
    }
    return std::min(units + std::max(0, reported - counted), static_cast<int>(chars.size()));
}

// The selections of `object` in characters, as AT-SPI counts them; none when
// one of them cannot be read.
std::optional<std::vector<std::pair<int, int>>> selections_of(AtspiAccessible* object,
                                                              AtspiText* text) {
    ErrorSlot e;
    const int count = atspi_text_get_n_selections(text, e.out());
    if (e.failed())
        return std::nullopt;
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < count; ++i) {
        AtspiRange* range = atspi_text_get_selection(text, i, e.out());
        if (!range)
            return std::nullopt;
        out.emplace_back(range->start_offset, range->end_offset);
        g_free(range);
    }
    if (out.empty() || !converts_offsets_twice(object))
        return out;
    const std::u32string chars = object_text(text, 0, -1);
    if (std::none_of(chars.begin(), chars.end(), [](char32_t c) { return c >= 0x10000; }))
        return out;
    for (auto& [start, end] : out) {
        start = undo_double_conversion(chars, start);
        end = undo_double_conversion(chars, end);
    }
    return out;
}

void append_expanded(AtspiAccessible* object, int start, int end, int depth, std::u16string& out);

// The text an embedded object stands for: its selected part when it has a
// selection (the ends of a selection that spans objects), all of it when it
// reports none (it lies wholly inside the selection). A selection it
// reports empty or that cannot be read is never widened to all of it.
void append_embedded(AtspiAccessible* child, int depth, std::u16string& out) {
    if (is_password(child))
        return;  // a select-all must not pull a password out
    AtspiText* text = atspi_accessible_get_text_iface(child);
    if (!text)
        return;
    Unref<AtspiText> text_ref{text};
    auto selections = selections_of(child, text);
    if (!selections)
        return;
    if (selections->empty()) {
        append_expanded(child, 0, -1, depth + 1, out);
        return;
    }
    for (auto [start, end] : *selections) {
        if (end > start)
            append_expanded(child, start, end, depth + 1, out);
    }
}

// The characters [start, end) of `object` as UTF-16, embedded objects
// followed, U+FFFC and U+FEFF dropped.
void append_expanded(AtspiAccessible* object, int start, int end, int depth, std::u16string& out) {
    AtspiText* text = atspi_accessible_get_text_iface(object);
    if (!text)
        return;
    Unref<AtspiText> text_ref{text};
    const std::u32string chars = object_text(text, start, end);
    AtspiHypertext* hypertext = nullptr;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c == byte_order_mark)
            continue;
        if (c != object_replacement) {
            append_utf16(out, c);
            continue;
        }
        if (depth >= max_embedding_depth)
            continue;
        if (!hypertext)
            hypertext = atspi_accessible_get_hypertext_iface(object);
        if (!hypertext)
            continue;
        ErrorSlot e;
        const int link_index =
            atspi_hypertext_get_link_index(hypertext, start + static_cast<int>(i), e.out());
        if (link_index < 0)
            continue;
        AtspiHyperlink* link = atspi_hypertext_get_link(hypertext, link_index, e.out());
        if (!link)
            continue;
        if (AtspiAccessible* child = atspi_hyperlink_get_object(link, 0, e.out())) {
            append_embedded(child, depth, out);
            g_object_unref(child);
        }
        g_object_unref(link);
    }
    if (hypertext)
        g_object_unref(hypertext);
}

// How the boxes an application reports become screen pixels. GTK 4 on X11
// knows nothing of its window's place and reports boxes relative to the
// window (for screen and window coordinates alike); an application scaled
// by its toolkit reports logical pixels. Both show in its window's box,
// compared with the X window's geometry.
struct CoordinateMap {
    int scale = 1;
    int dx = 0;
    int dy = 0;
    bool window_relative = false;  // the application counts from its window's corner

    desktop::Rect apply(const desktop::Rect& box) const {
        const auto x = [&](std::int64_t v) { return clamp32(v * scale + dx); };
        const auto y = [&](std::int64_t v) { return clamp32(v * scale + dy); };
        return desktop::Rect{x(box.left), y(box.top), x(box.right), y(box.bottom)};
    }
    desktop::CharacterExtents apply(const desktop::CharacterExtents& box) const {
        const desktop::Rect mapped =
            apply(desktop::Rect{box.x, box.y, clamp32(std::int64_t{box.x} + box.width),
                                clamp32(std::int64_t{box.y} + box.height)});
        return desktop::CharacterExtents{mapped.left, mapped.top, mapped.right - mapped.left,
                                         mapped.bottom - mapped.top};
    }

    desktop::Point unapply(desktop::Point point) const {
        const auto back = [&](std::int64_t v, int d) {
            return clamp32((v - d) / std::max(scale, 1));
        };
        return desktop::Point{back(point.x, dx), back(point.y, dy)};
    }

  private:
    static std::int32_t clamp32(std::int64_t v) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(
            v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    }
};

std::optional<AtspiRect> component_extents(AtspiAccessible* object, AtspiCoordType type) {
    AtspiComponent* component = atspi_accessible_get_component_iface(object);
    if (!component)
        return std::nullopt;
    Unref<AtspiComponent> component_ref{component};
    ErrorSlot e;
    AtspiRect* rect = atspi_component_get_extents(component, type, e.out());
    if (!rect)
        return std::nullopt;
    const AtspiRect out = *rect;
    g_free(rect);
    return out;
}

// The map for the application window `frame`, whose X window has the box
// `real` (screen pixels); on the AT-SPI thread.
// GTK 4 has no screen coordinates at all on X11: a window at the screen's
// corner reports the same boxes as one elsewhere would.
bool is_gtk4(AtspiAccessible* object) {
    ErrorSlot e;
    AtspiAccessible* app = atspi_accessible_get_application(object, e.out());
    if (!app)
        return false;
    Unref<AtspiAccessible> app_ref{app};
    gchar* name = atspi_accessible_get_toolkit_name(app, e.out());
    gchar* version = name ? atspi_accessible_get_toolkit_version(app, e.out()) : nullptr;
    const bool gtk4 =
        name && version && g_ascii_strcasecmp(name, "GTK") == 0 && g_str_has_prefix(version, "4.");
    g_free(name);
    g_free(version);
    return gtk4;
}

CoordinateMap coordinate_map(AtspiAccessible* frame, const std::optional<desktop::Rect>& real) {
    CoordinateMap map;
    if (!frame || !real)
        return map;
    const auto screen = component_extents(frame, ATSPI_COORD_TYPE_SCREEN);
    if (!screen || screen->width <= 0 || real->right <= real->left)
        return map;
    // The reported window box includes the window manager's frame for some
    // toolkits: only a clear multiple counts as a scale.
    const double ratio = double(real->right - real->left) / screen->width;
    if (ratio >= 1.5)
        map.scale = static_cast<int>(std::lround(ratio));
    const auto window = component_extents(frame, ATSPI_COORD_TYPE_WINDOW);
    const bool relative = window && window->x == screen->x && window->y == screen->y &&
                          (real->left != screen->x * map.scale ||
                           real->top != screen->y * map.scale || is_gtk4(frame));
    if (relative) {
        // GTK 4 draws its window inside a margin of its X window (room for
        // the shadow and the resize border), and counts from the margin.
        const auto margin = [](std::int64_t real_size, std::int64_t reported) {
            return static_cast<int>(std::max<std::int64_t>(0, (real_size - reported) / 2));
        };
        map.window_relative = true;
        map.dx = real->left - screen->x * map.scale +
                 margin(real->right - real->left, std::int64_t{screen->width} * map.scale);
        map.dy = real->top - screen->y * map.scale +
                 margin(real->bottom - real->top, std::int64_t{screen->height} * map.scale);
    }
    return map;
}

std::optional<desktop::Rect> extents_of(AtspiAccessible* object) {
    const auto rect = component_extents(object, ATSPI_COORD_TYPE_SCREEN);
    if (!rect)
        return std::nullopt;
    return desktop::Rect{rect->x, rect->y, rect->x + rect->width, rect->y + rect->height};
}

std::optional<desktop::CharacterExtents> character_extents(AtspiText* text, int offset,
                                                           AtspiCoordType type) {
    ErrorSlot e;
    AtspiRect* rect = atspi_text_get_character_extents(text, offset, type, e.out());
    if (!rect)
        return std::nullopt;
    const desktop::CharacterExtents out{rect->x, rect->y, rect->width, rect->height};
    g_free(rect);
    if (e.failed())
        return std::nullopt;
    return out;
}

std::optional<desktop::CharacterExtents> character_extents(AtspiText* text, int offset) {
    return character_extents(text, offset, ATSPI_COORD_TYPE_SCREEN);
}

desktop::Rect union_of(const std::optional<desktop::Rect>& a, const desktop::Rect& b) {
    if (!a)
        return b;
    return desktop::Rect{std::min(a->left, b.left), std::min(a->top, b.top),
                         std::max(a->right, b.right), std::max(a->bottom, b.bottom)};
}

// The box of the characters [start, end) of one object: its range extents,
// else the union of its first and last characters' boxes (some toolkits
// give no range extents). GTK 4.8 gives character boxes in window
// coordinates only, which `map` turns into the screen's.
//
// Boxes without a height are the mark of the KDE text editor component:
// they are the top edges of the characters' lines, counted as if the
// editor's left border (line numbers, markers) were part of the text area,
// so that they lie right of the characters by the text area's place in its
// parent; its range extents across lines are off as well. Its characters'
// edges, moved back, are the box there, one pixel high.
std::optional<desktop::Rect> range_box(AtspiAccessible* object, AtspiText* text, int start, int end,
                                       const CoordinateMap& map) {
    AtspiCoordType type = ATSPI_COORD_TYPE_SCREEN;
    auto first = character_extents(text, start, type);
    if (!first && map.window_relative) {
        type = ATSPI_COORD_TYPE_WINDOW;
        first = character_extents(text, start, type);
    }
    if (first && first->width > 0 && first->height == 0) {
        auto last = end - 1 > start ? character_extents(text, end - 1, type) : first;
        desktop::Rect out{first->x, first->y, first->x + first->width, first->y + 1};
        if (last && last->width > 0 && last->height == 0)
            out =
                union_of(out, desktop::Rect{last->x, last->y, last->x + last->width, last->y + 1});
        const auto area = extents_of(object);
        ErrorSlot e;
        AtspiAccessible* parent = atspi_accessible_get_parent(object, e.out());
        const auto holder = parent ? extents_of(parent) : std::nullopt;
        if (parent)
            g_object_unref(parent);
        if (area && holder) {
            const int border = area->left - holder->left;
            // Only a move that keeps the box in the text area, give or take
            // the pixel or two the component rounds its line starts by.
            constexpr int rounding = 3;
            if (border > 0 && out.left - border >= area->left - rounding) {
                out.left = std::max(out.left - border, area->left);
                out.right -= border;
            }
        }
        return out;
    }

    ErrorSlot e;
    AtspiRect* range = atspi_text_get_range_extents(text, start, end, type, e.out());
    std::optional<desktop::Rect> out;
    if (range && !e.failed() && range->width > 0 && range->height > 0)
        out = desktop::Rect{range->x, range->y, range->x + range->width, range->y + range->height};
    g_free(range);
    if (out)
        return out;
    for (int offset : {start, end - 1}) {
        auto box = offset == start ? first : character_extents(text, offset, type);
        if (!box || box->width <= 0 || box->height <= 0)
            continue;
        out =
            union_of(out, desktop::Rect{box->x, box->y, box->x + box->width, box->y + box->height});
    }
    return out;
}

// Konsole counts its characters' boxes from its terminal's own corner: a
// box that misses the object's box but lands in it when counted from that
// corner is moved there.
desktop::Rect from_own_corner(const desktop::Rect& box, const desktop::Rect& area) {
    const auto overlaps = [&](const desktop::Rect& b) {
        return b.left < area.right && area.left < b.right && b.top < area.bottom &&
               area.top < b.bottom;
    };
    const auto within = [&](const desktop::Rect& b) {
        return b.left >= area.left && b.right <= area.right && b.top >= area.top &&
               b.bottom <= area.bottom;
    };
    const desktop::Rect moved{box.left + area.left, box.top + area.top, box.right + area.left,
                              box.bottom + area.top};
    if (overlaps(box) || !within(moved))
        return box;
    return moved;
}

// The boxes of the characters [start, end) of `object`, embedded objects
// followed to their own selected characters: an embedded paragraph's box is
// the whole paragraph, not the selected words in it.
void append_boxes(AtspiAccessible* object, int start, int end, int depth, const CoordinateMap& map,
                  std::vector<desktop::Rect>& out) {
    AtspiText* text = atspi_accessible_get_text_iface(object);
    if (!text)
        return;
    Unref<AtspiText> text_ref{text};
    const std::u32string chars = object_text(text, start, end);
    AtspiHypertext* hypertext = nullptr;
    int run = -1;  // the first character of a run of plain characters
    const auto flush = [&](int stop) {
        if (run >= 0 && stop > run) {
            if (auto box = range_box(object, text, start + run, start + stop, map))
                out.push_back(*box);
        }
        run = -1;
    };
    for (int i = 0; i < static_cast<int>(chars.size()); ++i) {
        if (chars[static_cast<std::size_t>(i)] != object_replacement ||
            depth >= max_embedding_depth) {
            if (run < 0)
                run = i;
            continue;
        }
        flush(i);
        if (!hypertext)
            hypertext = atspi_accessible_get_hypertext_iface(object);
        if (!hypertext)
            continue;
        ErrorSlot e;
        const int link_index = atspi_hypertext_get_link_index(hypertext, start + i, e.out());
        if (link_index < 0)
            continue;
        AtspiHyperlink* link = atspi_hypertext_get_link(hypertext, link_index, e.out());
        if (!link)
            continue;
        if (AtspiAccessible* child = atspi_hyperlink_get_object(link, 0, e.out())) {
            if (AtspiText* child_text = atspi_accessible_get_text_iface(child)) {
                auto selections = selections_of(child, child_text);
                g_object_unref(child_text);
                if (selections && selections->empty()) {
                    if (auto box = extents_of(child))
                        out.push_back(*box);
                } else if (selections) {
                    for (auto [from, to] : *selections) {
                        if (to > from)
                            append_boxes(child, from, to, depth + 1, map, out);
                    }
                }
            }
            g_object_unref(child);
        }
        g_object_unref(link);
    }
    flush(static_cast<int>(chars.size()));
    if (hypertext)
        g_object_unref(hypertext);
}

constexpr desktop::HResult call_failed = desktop::hresult::e_fail;
constexpr desktop::HResult element_gone = desktop::hresult::uia_e_element_not_available;

// ---- UI Automation over AT-SPI ----

class AtspiElement;

class AtspiTextRange final : public desktop::UiaTextRange {
  public:
    AtspiTextRange(std::shared_ptr<AtspiOwner> owner, std::shared_ptr<Ref> object, int start,
                   int end, CoordinateMap map)
        : owner_(std::move(owner)),
          object_(std::move(object)),
          start_(start),
          end_(end),
          map_(map) {}

    desktop::ComResult<std::u16string> get_text(std::int32_t max_length) override {
        auto text = owner_->call([&] {
            std::u16string out;
            append_expanded(object_->get(), start_, end_, 0, out);
            return out;
        });
        if (!text)
            return std::unexpected(call_failed);
        if (max_length >= 0 && text->size() > static_cast<std::size_t>(max_length)) {
            text->resize(static_cast<std::size_t>(max_length));
        }
        return std::move(*text);
    }

    desktop::ComResult<desktop::BoundingRectangles> get_bounding_rectangles() override {
        auto rects = owner_->call([&]() -> desktop::BoundingRectangles {
            if (!has_text_iface(object_->get()))
                return std::nullopt;
            std::vector<desktop::Rect> boxes;
            append_boxes(object_->get(), start_, end_, 0, map_, boxes);
            const auto area = extents_of(object_->get());
            std::vector<double> out;
            for (const desktop::Rect& box : boxes) {
                const desktop::Rect mapped = map_.apply(area ? from_own_corner(box, *area) : box);
                out.insert(out.end(), {double(mapped.left), double(mapped.top),
                                       double(mapped.right) - mapped.left,
                                       double(mapped.bottom) - mapped.top});
            }
            return out;
        });
        if (!rects)
            return std::unexpected(call_failed);
        return std::move(*rects);
    }

    desktop::ComResult<void> select() override {
        auto done = owner_->call([&] {
            AtspiText* text = atspi_accessible_get_text_iface(object_->get());
            if (!text)
                return false;
            Unref<AtspiText> text_ref{text};
            // Selecting what is selected already changes nothing, and GTK 4
            // moves its cursor instead when asked.
            if (auto current = selections_of(object_->get(), text);
                current && !current->empty() &&
                current->front() == std::pair<int, int>{start_, end_}) {
                return true;
            }
            ErrorSlot e;
            if (atspi_text_set_selection(text, 0, start_, end_, e.out()))
                return true;
            return bool(atspi_text_add_selection(text, start_, end_, e.out()));
        });
        if (!done || !*done)
            return std::unexpected(call_failed);
        return {};
    }

  private:
    std::shared_ptr<AtspiOwner> owner_;
    std::shared_ptr<Ref> object_;
    int start_;
    int end_;
    CoordinateMap map_;
};

class AtspiRangeArray final : public desktop::UiaTextRangeArray {
  public:
    explicit AtspiRangeArray(std::vector<desktop::UiaTextRangePtr> ranges)
        : ranges_(std::move(ranges)) {}
    desktop::ComResult<std::int32_t> get_length() override {
        return static_cast<std::int32_t>(ranges_.size());
    }
    desktop::ComResult<desktop::UiaTextRangePtr> get_element(std::int32_t index) override {
        if (index < 0 || static_cast<std::size_t>(index) >= ranges_.size()) {
            return std::unexpected(desktop::hresult::e_invalid_arg);
        }
        return ranges_[static_cast<std::size_t>(index)];
    }

  private:
    std::vector<desktop::UiaTextRangePtr> ranges_;
};

// A selected part of one object's text.
struct SelectedPart {
    std::shared_ptr<Ref> object;
    int start = 0;
    int end = 0;
};

// The non-empty selections of `object`; none when they cannot be read.
std::optional<std::vector<std::pair<int, int>>> nonempty_selections(AtspiAccessible* object) {
    AtspiText* text = atspi_accessible_get_text_iface(object);
    if (!text)
        return std::nullopt;
    Unref<AtspiText> text_ref{text};
    auto out = selections_of(object, text);
    if (out)
        std::erase_if(*out, [](const auto& range) { return range.second <= range.first; });
    return out;
}

int character_count(AtspiAccessible* object) {
    AtspiText* text = atspi_accessible_get_text_iface(object);
    if (!text)
        return -1;
    Unref<AtspiText> text_ref{text};
    ErrorSlot e;
    const int count = atspi_text_get_character_count(text, e.out());
    return e.failed() ? -1 : count;
}

bool is_paragraph(AtspiAccessible* object) {
    ErrorSlot e;
    return atspi_accessible_get_role(object, e.out()) == ATSPI_ROLE_PARAGRAPH && !e.failed();
}

// LibreOffice's text documents are a list of paragraph objects under a
// document without text of its own, and a selection across paragraphs is
// each paragraph's own selected part. The parts of the paragraphs beside
// `object` that continue its selection, in document order: before it
// (`step` -1) while each selection reaches its paragraph's end, after it
// (`step` 1) while each starts at its paragraph's start; empty paragraphs
// are passed over.
std::vector<SelectedPart> continued_selection(const std::shared_ptr<AtspiOwner>& owner,
                                              AtspiAccessible* object,
                                              const std::vector<std::pair<int, int>>& own,
                                              int step) {
    constexpr int max_paragraphs = 256;
    std::vector<SelectedPart> out;
    if (own.empty() || !is_paragraph(object))
        return out;
    // The selection must reach the edge it would continue across.
    if (step < 0 ? own.front().first != 0 : own.back().second != character_count(object))
        return out;
    ErrorSlot e;
    AtspiAccessible* parent = atspi_accessible_get_parent(object, e.out());
    if (!parent)
        return out;
    Unref<AtspiAccessible> parent_ref{parent};
    if (has_text_iface(parent))
        return out;
    const int count = atspi_accessible_get_child_count(parent, e.out());
    int index = atspi_accessible_get_index_in_parent(object, e.out());
    if (e.failed() || index < 0)
        return out;
    for (int walked = 0; walked < max_paragraphs; ++walked) {
        index += step;
        if (index < 0 || index >= count)
            break;
        AtspiAccessible* sibling = atspi_accessible_get_child_at_index(parent, index, e.out());
        if (!sibling)
            break;
        auto ref = std::make_shared<Ref>(owner, sibling);
        if (!is_paragraph(sibling))
            break;
        const int length = character_count(sibling);
        if (length == 0)
            continue;
        auto parts = nonempty_selections(sibling);
        if (!parts || parts->empty())
            break;
        // A part that does not reach the side facing `object` is another selection.
        const bool joined = step < 0 ? parts->back().second == length : parts->front().first == 0;
        if (!joined)
            break;
        if (step < 0) {
            for (auto it = parts->rbegin(); it != parts->rend(); ++it)
                out.push_back(SelectedPart{ref, it->first, it->second});
        } else {
            for (auto [start, end] : *parts)
                out.push_back(SelectedPart{ref, start, end});
        }
        // A selection that does not cross this paragraph whole ends in it.
        const bool whole = parts->size() == 1 && parts->front() == std::pair<int, int>{0, length};
        if (!whole)
            break;
    }
    if (step < 0)
        std::ranges::reverse(out);
    return out;
}

class AtspiTextPattern final : public desktop::UiaTextPattern {
  public:
    AtspiTextPattern(std::shared_ptr<AtspiOwner> owner, std::shared_ptr<Ref> object,
                     CoordinateMap map)
        : owner_(std::move(owner)), object_(std::move(object)), map_(map) {}

    desktop::ComResult<desktop::UiaTextRangeArrayPtr> get_selection() override {
        auto parts = owner_->call([&]() -> std::optional<std::vector<SelectedPart>> {
            auto own = nonempty_selections(object_->get());
            if (!own)
                return std::nullopt;
            std::vector<SelectedPart> out = continued_selection(owner_, object_->get(), *own, -1);
            for (auto [start, end] : *own)
                out.push_back(SelectedPart{object_, start, end});
            std::ranges::move(continued_selection(owner_, object_->get(), *own, 1),
                              std::back_inserter(out));
            return out;
        });
        if (!parts || !*parts)
            return std::unexpected(call_failed);
        std::vector<desktop::UiaTextRangePtr> out;
        for (SelectedPart& part : **parts) {
            out.push_back(std::make_shared<AtspiTextRange>(owner_, std::move(part.object),
                                                           part.start, part.end, map_));
        }
        return std::make_shared<AtspiRangeArray>(std::move(out));
    }

  private:
    std::shared_ptr<AtspiOwner> owner_;
    std::shared_ptr<Ref> object_;
    CoordinateMap map_;
};

// An element found through a window (its focus, a point in it, the window
// itself) answers with the window's process: content another process draws
// inside it (a web view's web process) is what the user sees in that
// window, and AT-SPI would name the drawing process instead.
class AtspiElement final : public desktop::UiaElement {
  public:
    AtspiElement(std::shared_ptr<AtspiOwner> owner, AtspiAccessible* object,
                 desktop::ProcessId window_process, CoordinateMap map)
        : owner_(owner),
          object_(std::make_shared<Ref>(owner, object)),
          window_process_(window_process),
          map_(map) {}

    AtspiAccessible* get() const { return object_->get(); }
    desktop::ProcessId window_process() const { return window_process_; }
    const CoordinateMap& map() const { return map_; }

    desktop::ComResult<desktop::ProcessId> get_current_process_id() override {
        if (window_process_ != 0)
            return window_process_;
        auto pid = owner_->call([&]() -> std::optional<desktop::ProcessId> {
            ErrorSlot e;
            const guint pid = atspi_accessible_get_process_id(get(), e.out());
            if (e.failed())
                return std::nullopt;
            return static_cast<desktop::ProcessId>(pid);
        });
        if (!pid || !*pid)
            return std::unexpected(element_gone);
        return **pid;
    }

    desktop::ComResult<bool> has_role(AtspiRole wanted) {
        auto role = owner_->call([&]() -> std::optional<AtspiRole> {
            ErrorSlot e;
            const AtspiRole role = atspi_accessible_get_role(get(), e.out());
            if (e.failed())
                return std::nullopt;
            return role;
        });
        if (!role || !*role)
            return std::unexpected(element_gone);
        return **role == wanted;
    }

    // There is no password state in AT-SPI; password fields have their own role.
    desktop::ComResult<bool> get_current_is_password() override {
        return has_role(ATSPI_ROLE_PASSWORD_TEXT);
    }

    desktop::ComResult<bool> get_current_is_terminal() override {
        return has_role(ATSPI_ROLE_TERMINAL);
    }

    desktop::ComResult<std::u16string> get_current_name() override {
        auto name = owner_->call([&]() -> std::optional<std::string> {
            ErrorSlot e;
            gchar* name = atspi_accessible_get_name(get(), e.out());
            if (!name)
                return std::nullopt;
            std::string out(name);
            g_free(name);
            return out;
        });
        if (!name || !*name)
            return std::unexpected(element_gone);
        return platform::utf8_to_utf16(**name);
    }

    desktop::ComResult<desktop::Rect> get_current_bounding_rectangle() override {
        auto rect = owner_->call([&] { return extents_of(get()); });
        if (!rect || !*rect)
            return std::unexpected(element_gone);
        return map_.apply(**rect);
    }

    desktop::ComResult<desktop::UiaTextPatternPtr> get_current_text_pattern() override {
        auto has_text = owner_->call([&] {
            AtspiText* text = atspi_accessible_get_text_iface(get());
            if (text)
                g_object_unref(text);
            return text != nullptr;
        });
        if (!has_text)
            return std::unexpected(element_gone);
        if (!*has_text)
            return desktop::UiaTextPatternPtr{};
        return std::make_shared<AtspiTextPattern>(owner_, object_, map_);
    }

    desktop::ComResult<void> set_focus() override {
        auto done = owner_->call([&] {
            AtspiComponent* component = atspi_accessible_get_component_iface(get());
            if (!component)
                return false;
            Unref<AtspiComponent> component_ref{component};
            ErrorSlot e;
            // GTK 4 refuses the request; an element that has the focus
            // already is where the request would have put it.
            return bool(atspi_component_grab_focus(component, e.out())) ||
                   has_state(get(), ATSPI_STATE_FOCUSED);
        });
        if (!done || !*done)
            return std::unexpected(call_failed);
        return {};
    }

  private:
    std::shared_ptr<AtspiOwner> owner_;
    std::shared_ptr<Ref> object_;
    desktop::ProcessId window_process_ = 0;
    CoordinateMap map_;
};

class AtspiTreeWalker final : public desktop::UiaTreeWalker {
  public:
    explicit AtspiTreeWalker(std::shared_ptr<AtspiOwner> owner) : owner_(std::move(owner)) {}
    desktop::ComResult<desktop::UiaElementPtr> get_parent_element(
        const desktop::UiaElementPtr& element) override {
        auto* ours = dynamic_cast<AtspiElement*>(element.get());
        if (!ours)
            return std::unexpected(desktop::hresult::e_invalid_arg);
        auto parent = owner_->call([&] {
            ErrorSlot e;
            return atspi_accessible_get_parent(ours->get(), e.out());
        });
        if (!parent)
            return std::unexpected(call_failed);
        if (!*parent)
            return desktop::UiaElementPtr{};
        return std::make_shared<AtspiElement>(owner_, *parent, ours->window_process(), ours->map());
    }

  private:
    std::shared_ptr<AtspiOwner> owner_;
};

// Where the foreground window's accessible objects are: its process and
// title; and its box on the screen, which its boxes are mapped into.
struct WindowOwner {
    desktop::ProcessId pid = 0;
    std::string title;
    std::optional<desktop::Rect> box;
};

std::optional<WindowOwner> owner_of(desktop::Windows& windows, desktop::WindowHandle window) {
    if (window == 0)
        return std::nullopt;
    const desktop::ProcessId pid = windows.get_window_thread_process_id(window).process_id;
    if (pid == 0)
        return std::nullopt;
    std::optional<desktop::Rect> box;
    if (auto rect = windows.get_window_rect(window))
        box = *rect;
    return WindowOwner{pid, platform::utf16_to_utf8(windows.get_window_text(window, 4096)), box};
}

// The owner's window in its application's accessibility tree (a reference
// the caller owns), or null; on the AT-SPI thread.
AtspiAccessible* frame_of_owner(const WindowOwner& owner) {
    AtspiAccessible* app = application_of(owner.pid);
    if (!app)
        return nullptr;
    Unref<AtspiAccessible> app_ref{app};
    return frame_of(app, owner.title);
}

class AtspiAutomation final : public desktop::UiAutomation {
  public:
    AtspiAutomation(std::shared_ptr<AtspiOwner> owner, std::shared_ptr<desktop::Windows> windows)
        : owner_(std::move(owner)), windows_(std::move(windows)) {}

    // AT-SPI has no desktop-wide focus: the focused object is looked for in
    // the application of the foreground window.
    desktop::ComResult<desktop::UiaElementPtr> get_focused_element() override {
        auto front = owner_of(*windows_, windows_->get_foreground_window());
        if (!front)
            return desktop::UiaElementPtr{};
        auto focused = owner_->call([&]() -> std::pair<AtspiAccessible*, CoordinateMap> {
            AtspiAccessible* frame = frame_of_owner(*front);
            if (!frame)
                return {nullptr, {}};
            Unref<AtspiAccessible> frame_ref{frame};
            return {focused_below(frame), coordinate_map(frame, front->box)};
        });
        if (!focused)
            return std::unexpected(call_failed);
        if (!focused->first)
            return desktop::UiaElementPtr{};
        return std::make_shared<AtspiElement>(owner_, focused->first, front->pid, focused->second);
    }

    desktop::ComResult<desktop::UiaElementPtr> element_from_point(desktop::Point point) override {
        const desktop::WindowHandle under = windows_->window_from_point(point);
        auto owner = owner_of(*windows_, under ? windows_->get_ancestor_root(under) : 0);
        if (!owner)
            return desktop::UiaElementPtr{};
        auto found = owner_->call([&]() -> std::pair<AtspiAccessible*, CoordinateMap> {
            AtspiAccessible* current = frame_of_owner(*owner);
            const CoordinateMap map = coordinate_map(current, owner->box);
            // The point as the application counts (its window's corner, its scale).
            const desktop::Point asked = map.unapply(point);
            for (int depth = 0; current && depth < 64; ++depth) {
                AtspiComponent* component = atspi_accessible_get_component_iface(current);
                if (!component)
                    break;
                ErrorSlot e;
                AtspiAccessible* child = atspi_component_get_accessible_at_point(
                    component, asked.x, asked.y,
                    map.window_relative ? ATSPI_COORD_TYPE_WINDOW : ATSPI_COORD_TYPE_SCREEN,
                    e.out());
                g_object_unref(component);
                if (!child || child == current) {
                    if (child)
                        g_object_unref(child);
                    break;
                }
                g_object_unref(current);
                current = child;
            }
            return {current, map};
        });
        if (!found)
            return std::unexpected(call_failed);
        if (!found->first)
            return desktop::UiaElementPtr{};
        return std::make_shared<AtspiElement>(owner_, found->first, owner->pid, found->second);
    }

    desktop::ComResult<desktop::UiaElementPtr> element_from_handle(
        desktop::WindowHandle window) override {
        auto owner = owner_of(*windows_, window);
        if (!owner)
            return std::unexpected(element_gone);
        auto frame = owner_->call([&]() -> std::pair<AtspiAccessible*, CoordinateMap> {
            AtspiAccessible* found = frame_of_owner(*owner);
            return {found, coordinate_map(found, owner->box)};
        });
        if (!frame)
            return std::unexpected(call_failed);
        if (!frame->first)
            return std::unexpected(element_gone);
        return std::make_shared<AtspiElement>(owner_, frame->first, owner->pid, frame->second);
    }

    desktop::ComResult<desktop::UiaTreeWalkerPtr> get_raw_view_walker() override {
        return std::make_shared<AtspiTreeWalker>(owner_);
    }

  private:
    std::shared_ptr<AtspiOwner> owner_;
    std::shared_ptr<desktop::Windows> windows_;
};

class AtspiCom final : public desktop::Com {
  public:
    AtspiCom(std::shared_ptr<AtspiOwner> owner, std::shared_ptr<desktop::Windows> windows)
        : owner_(std::move(owner)), windows_(std::move(windows)) {}
    // There are no apartments: libatspi has its own thread.
    [[nodiscard]] desktop::HResult co_initialize_ex(desktop::Apartment) override {
        return desktop::hresult::s_ok;
    }
    void co_uninitialize() override {}
    // Succeeds even without an accessibility bus, so that the clipboard
    // fallback still runs; each look-up then finds nothing.
    desktop::ComResult<std::shared_ptr<desktop::UiAutomation>> create_ui_automation() override {
        return std::make_shared<AtspiAutomation>(owner_, windows_);
    }

  private:
    std::shared_ptr<AtspiOwner> owner_;
    std::shared_ptr<desktop::Windows> windows_;
};

// ---- the accessibility walk (the IAccessible2 step) over AT-SPI ----

// Offsets in UTF-16 units over an object's text, which AT-SPI counts in code points.
class AtspiAccessibleText final : public desktop::AccessibleText {
  public:
    AtspiAccessibleText(std::shared_ptr<AtspiOwner> owner, std::shared_ptr<Ref> object,
                        CoordinateMap map)
        : owner_(std::move(owner)), object_(std::move(object)), map_(map) {}

    desktop::ComResult<std::int32_t> get_n_selections() override {
        if (!load())
            return std::unexpected(call_failed);
        return static_cast<std::int32_t>(selections_.size());
    }

    desktop::ComResult<desktop::TextOffsets> get_selection(std::int32_t index) override {
        if (!load())
            return std::unexpected(call_failed);
        if (index < 0 || static_cast<std::size_t>(index) >= selections_.size()) {
            return std::unexpected(desktop::hresult::e_invalid_arg);
        }
        auto [start, end] = selections_[static_cast<std::size_t>(index)];
        return desktop::TextOffsets{units_before(start), units_before(end)};
    }

    desktop::ComResult<std::int32_t> get_n_characters() override {
        if (!load())
            return std::unexpected(call_failed);
        return units_before(static_cast<int>(text_.size()));
    }

    desktop::ComResult<desktop::CharacterExtents> get_character_extents(
        std::int32_t offset, desktop::Ia2CoordinateType) override {
        if (!load())
            return std::unexpected(call_failed);
        const int character = character_at(offset);
        auto box = owner_->call([&]() -> std::optional<desktop::CharacterExtents> {
            AtspiText* text = atspi_accessible_get_text_iface(object_->get());
            if (!text)
                return std::nullopt;
            Unref<AtspiText> text_ref{text};
            return character_extents(text, character);
        });
        if (!box || !*box)
            return std::unexpected(call_failed);
        return map_.apply(**box);
    }

    desktop::ComResult<std::optional<std::u16string>> get_text(std::int32_t start,
                                                               std::int32_t end) override {
        if (!load())
            return std::unexpected(call_failed);
        const int first = character_at(start);
        const int last = character_at(end);
        auto text = owner_->call([&] {
            std::u16string out;
            append_expanded(object_->get(), first, last, 0, out);
            return out;
        });
        if (!text)
            return std::unexpected(call_failed);
        return std::optional<std::u16string>(std::move(*text));
    }

  private:
    // The text and its selections, read once.
    bool load() {
        if (loaded_)
            return true;
        auto read = owner_->call([&] {
            AtspiText* text = atspi_accessible_get_text_iface(object_->get());
            if (!text)
                return false;
            Unref<AtspiText> text_ref{text};
            auto read = selections_of(object_->get(), text);
            if (!read)
                return false;
            selections_ = std::move(*read);
            if (!selections_.empty())
                text_ = object_text(text, 0, -1);
            return true;
        });
        loaded_ = read && *read;
        return loaded_;
    }

    std::int32_t units_before(int character) const {
        std::int32_t units = 0;
        const int n = std::clamp(character, 0, static_cast<int>(text_.size()));
        for (int i = 0; i < n; ++i)
            units += text_[static_cast<std::size_t>(i)] >= 0x10000 ? 2 : 1;
        return units + std::max(0, character - n);
    }

    int character_at(std::int32_t units) const {
        std::int32_t seen = 0;
        int i = 0;
        for (; i < static_cast<int>(text_.size()) && seen < units; ++i) {
            seen += text_[static_cast<std::size_t>(i)] >= 0x10000 ? 2 : 1;
        }
        return i + std::max(0, units - seen);
    }

    std::shared_ptr<AtspiOwner> owner_;
    std::shared_ptr<Ref> object_;
    CoordinateMap map_;
    bool loaded_ = false;
    std::u32string text_;
    std::vector<std::pair<int, int>> selections_;
};

class AtspiAccessibleObject;

// The service query finds the object's own text interface.
class AtspiServiceProvider final : public desktop::ServiceProvider {
  public:
    AtspiServiceProvider(std::shared_ptr<AtspiOwner> owner, std::shared_ptr<Ref> object,
                         CoordinateMap map)
        : owner_(std::move(owner)), object_(std::move(object)), map_(map) {}
    desktop::ComResult<desktop::AccessibleTextPtr> query_service_accessible_text() override {
        auto has_text = owner_->call([&] {
            AtspiText* text = atspi_accessible_get_text_iface(object_->get());
            if (text)
                g_object_unref(text);
            return text != nullptr;
        });
        if (!has_text)
            return std::unexpected(call_failed);
        if (!*has_text)
            return desktop::AccessibleTextPtr{};
        return std::make_shared<AtspiAccessibleText>(owner_, object_, map_);
    }

  private:
    std::shared_ptr<AtspiOwner> owner_;
    std::shared_ptr<Ref> object_;
    CoordinateMap map_;
};

class AtspiAccessibleObject final : public desktop::Accessible {
  public:
    AtspiAccessibleObject(std::shared_ptr<AtspiOwner> owner, AtspiAccessible* object,
                          CoordinateMap map)
        : owner_(owner), object_(std::make_shared<Ref>(owner, object)), map_(map) {}

    AtspiAccessible* get() const { return object_->get(); }
    const CoordinateMap& map() const { return map_; }

    desktop::ComResult<desktop::ServiceProviderPtr> query_service_provider() override {
        return std::make_shared<AtspiServiceProvider>(owner_, object_, map_);
    }

    // Only the protected bit is read; a password field is known by its role.
    desktop::ComResult<desktop::Variant> get_acc_state(std::int32_t) override {
        auto password = owner_->call([&]() -> std::optional<bool> {
            ErrorSlot e;
            const AtspiRole role = atspi_accessible_get_role(get(), e.out());
            if (e.failed())
                return std::nullopt;
            return role == ATSPI_ROLE_PASSWORD_TEXT;
        });
        if (!password || !*password)
            return std::unexpected(call_failed);
        desktop::Variant state;
        state.type = desktop::Variant::Type::I4;
        state.i4 =
            **password ? static_cast<std::int32_t>(desktop::accessible_state::system_protected) : 0;
        return state;
    }

    desktop::ComResult<std::int32_t> get_acc_child_count() override {
        auto count = owner_->call([&]() -> std::optional<int> {
            ErrorSlot e;
            const int n = atspi_accessible_get_child_count(get(), e.out());
            if (e.failed())
                return std::nullopt;
            return n;
        });
        if (!count || !*count)
            return std::unexpected(call_failed);
        return **count;
    }

  private:
    std::shared_ptr<AtspiOwner> owner_;
    std::shared_ptr<Ref> object_;
    CoordinateMap map_;
};

class AtspiDispatch final : public desktop::Dispatch {
  public:
    explicit AtspiDispatch(std::shared_ptr<desktop::Accessible> object)
        : object_(std::move(object)) {}
    desktop::ComResult<desktop::AccessiblePtr> query_accessible() override { return object_; }

  private:
    std::shared_ptr<desktop::Accessible> object_;
};

class AtspiAccessibility final : public desktop::Accessibility {
  public:
    AtspiAccessibility(std::shared_ptr<AtspiOwner> owner, std::shared_ptr<desktop::Windows> windows)
        : owner_(std::move(owner)), windows_(std::move(windows)) {}

    // The window's accessible object is its application's frame; the client
    // area and the window are one object here.
    desktop::ComResult<desktop::AccessiblePtr> accessible_object_from_window(
        desktop::WindowHandle window, std::int32_t) override {
        auto owner = owner_of(*windows_, window);
        if (!owner)
            return std::unexpected(desktop::hresult::e_invalid_arg);
        auto frame = owner_->call([&]() -> std::pair<AtspiAccessible*, CoordinateMap> {
            AtspiAccessible* found = frame_of_owner(*owner);
            return {found, coordinate_map(found, owner->box)};
        });
        if (!frame)
            return std::unexpected(call_failed);
        if (!frame->first)
            return desktop::AccessiblePtr{};
        return std::make_shared<AtspiAccessibleObject>(owner_, frame->first, frame->second);
    }

    desktop::ComResult<std::int32_t> accessible_children(
        const desktop::AccessiblePtr& container, std::int32_t start,
        std::span<desktop::Variant> slots) override {
        auto* ours = dynamic_cast<AtspiAccessibleObject*>(container.get());
        if (!ours)
            return std::unexpected(desktop::hresult::e_invalid_arg);
        auto kids = owner_->call([&] {
            std::vector<AtspiAccessible*> out;
            ErrorSlot e;
            const int count = atspi_accessible_get_child_count(ours->get(), e.out());
            for (int i = start; i < count && out.size() < slots.size(); ++i) {
                if (AtspiAccessible* child =
                        atspi_accessible_get_child_at_index(ours->get(), i, e.out())) {
                    out.push_back(child);
                }
            }
            return out;
        });
        if (!kids)
            return std::unexpected(call_failed);
        std::int32_t filled = 0;
        for (AtspiAccessible* child : *kids) {
            desktop::Variant& slot = slots[static_cast<std::size_t>(filled++)];
            slot.type = desktop::Variant::Type::Dispatch;
            slot.dispatch = std::make_shared<AtspiDispatch>(
                std::make_shared<AtspiAccessibleObject>(owner_, child, ours->map()));
        }
        return filled;
    }

  private:
    std::shared_ptr<AtspiOwner> owner_;
    std::shared_ptr<desktop::Windows> windows_;
};

}  // namespace

std::shared_ptr<desktop::Com> make_atspi_com(std::shared_ptr<AtspiOwner> owner,
                                             std::shared_ptr<desktop::Windows> windows) {
    return std::make_shared<AtspiCom>(std::move(owner), std::move(windows));
}

std::shared_ptr<desktop::Accessibility> make_atspi_accessibility(
    std::shared_ptr<AtspiOwner> owner, std::shared_ptr<desktop::Windows> windows) {
    return std::make_shared<AtspiAccessibility>(std::move(owner), std::move(windows));
}

}  // namespace velnara::desktop::x11
