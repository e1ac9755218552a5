#include "capture/desktop/x11/atspi_desktop.hpp"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/desktop/x11/toolkit_quirks.hpp"
#include "platform/utf16.hpp"

// Xlib's macros rewrite names of ours: it comes last.
#include "capture/desktop/x11/x11_display.hpp"

namespace velnara::desktop::x11 {

// Each AT-SPI call gives up after this; a stopped application otherwise
// holds the caller for the bus's default of twenty-five seconds.
inline constexpr int atspi_call_timeout_ms = 200;
// The bus daemon and the registry are no applications that can stop: a
// loaded machine may keep them longer, and a capture waits for them.
inline constexpr int daemon_call_timeout_ms = 2000;
// Objects examined at most when looking for the deepest focused object.
inline constexpr int max_focus_walk = 400;
// How deep embedded objects are followed.
inline constexpr int max_embedding_depth = 8;

namespace {

constexpr const char* registry_name = "org.a11y.atspi.Registry";
constexpr const char* root_path = "/org/a11y/atspi/accessible/root";
constexpr const char* null_path = "/org/a11y/atspi/null";
constexpr const char* accessible_iface = "org.a11y.atspi.Accessible";
constexpr const char* application_iface = "org.a11y.atspi.Application";
constexpr const char* component_iface = "org.a11y.atspi.Component";
constexpr const char* text_iface = "org.a11y.atspi.Text";
constexpr const char* editable_text_iface = "org.a11y.atspi.EditableText";
constexpr const char* hypertext_iface = "org.a11y.atspi.Hypertext";
constexpr const char* hyperlink_iface = "org.a11y.atspi.Hyperlink";

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The address of the accessibility bus, found as libatspi finds it, so
// that this connection reaches the bus the applications registered on.
std::string a11y_bus_address() {
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env)
        return env;
    if (std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        if (DisplayPtr display = open_display()) {
            Atom type = atom(display.get(), "AT_SPI_BUS");
            if (auto found = read_property(display.get(), DefaultRootWindow(display.get()), type);
                found && found->format == 8 && !found->bytes.empty()) {
                std::string address(found->bytes.begin(), found->bytes.end());
                address.erase(std::find(address.begin(), address.end(), '\0'), address.end());
                if (!address.empty())
                    return address;
            }
        }
    }
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
        if (error)
            g_error_free(error);
        return {};
    }
    std::string address;
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) {
        const char* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        address = text ? text : "";
        g_variant_unref(reply);
    }
    g_object_unref(session);
    return address;
}

}  // namespace

// ---- the connection ----

// The capture's own connection to the accessibility bus. The program's own
// windows answer accessibility clients through the toolkit's connection,
// which the main loop serves; this one is separate, so no capture ever takes
// that one from the main loop, and no call waits on a reply the main loop
// might read. GDBus connections are safe to call from any thread: every
// capture thread calls through it directly.
class AtspiOwner {
  public:
    AtspiOwner() = default;
    ~AtspiOwner() {
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
    }
    AtspiOwner(const AtspiOwner&) = delete;
    AtspiOwner& operator=(const AtspiOwner&) = delete;

    void start() {
        const std::string address = a11y_bus_address();
        if (address.empty())
            return;
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (error)
            g_error_free(error);
        // The program keeps running when the bus goes away.
        if (bus_)
            g_dbus_connection_set_exit_on_close(bus_, FALSE);
    }

    bool available() const { return bus_ != nullptr; }
    GDBusConnection* bus() const { return bus_; }

    // Runs `work`; none when there is no accessibility bus.
    template <class F>
    auto call(F work) -> std::optional<std::invoke_result_t<F>> {
        if (!bus_)
            return std::nullopt;
        return work();
    }

  private:
    GDBusConnection* bus_ = nullptr;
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

// ---- objects and calls ----

// An accessible object: the bus name of its application and its path. It
// holds no reference; an object that went away fails its calls.
struct Node {
    GDBusConnection* bus = nullptr;
    std::string name;
    std::string path;

    explicit operator bool() const { return bus && !name.empty() && path != null_path; }
    bool operator==(const Node& other) const { return name == other.name && path == other.path; }
};

// One method call with the call time-out; null when it failed.
VariantPtr invoke(const Node& object, const char* iface, const char* method, GVariant* args,
                  const char* reply_type) {
    if (!object) {
        if (args)
            g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        object.bus, object.name.c_str(), object.path.c_str(), iface, method, args,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        object.name == registry_name ? daemon_call_timeout_ms : atspi_call_timeout_ms, nullptr,
        &error);
    if (error)
        g_error_free(error);
    return VariantPtr(reply);
}

VariantPtr property(const Node& object, const char* iface, const char* name) {
    VariantPtr reply = invoke(object, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", iface, name), "(v)");
    if (!reply)
        return nullptr;
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    return VariantPtr(boxed);
}

// The object a reference `(so)` names, on the same bus.
Node node_of(const Node& from, GVariant* reference) {
    if (!reference || !g_variant_is_of_type(reference, G_VARIANT_TYPE("(so)")))
        return Node{};
    const char* name = nullptr;
    const char* path = nullptr;
    g_variant_get(reference, "(&s&o)", &name, &path);
    return Node{from.bus, name ? name : "", path ? path : ""};
}

// The object in a reply `((so))`.
Node node_reply(const Node& from, const VariantPtr& reply) {
    if (!reply)
        return Node{};
    GVariant* inner = g_variant_get_child_value(reply.get(), 0);
    Node out = node_of(from, inner);
    g_variant_unref(inner);
    return out;
}

std::optional<std::int32_t> int_reply(const VariantPtr& reply) {
    if (!reply)
        return std::nullopt;
    gint32 value = 0;
    g_variant_get(reply.get(), "(i)", &value);
    return value;
}

bool bool_reply(const VariantPtr& reply) {
    if (!reply)
        return false;
    gboolean value = FALSE;
    g_variant_get(reply.get(), "(b)", &value);
    return value;
}

std::optional<std::string> string_property(const Node& object, const char* iface,
                                           const char* name) {
    VariantPtr value = property(object, iface, name);
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING))
        return std::nullopt;
    return std::string(g_variant_get_string(value.get(), nullptr));
}

std::optional<AtspiRole> role_of(const Node& object) {
    VariantPtr reply = invoke(object, accessible_iface, "GetRole", nullptr, "(u)");
    if (!reply)
        return std::nullopt;
    guint32 role = 0;
    g_variant_get(reply.get(), "(u)", &role);
    return static_cast<AtspiRole>(role);
}

// The object's states as a set of bits; none when they cannot be read.
std::optional<std::uint64_t> states_of(const Node& object) {
    VariantPtr reply = invoke(object, accessible_iface, "GetState", nullptr, "(au)");
    if (!reply)
        return std::nullopt;
    GVariant* words = g_variant_get_child_value(reply.get(), 0);
    std::uint64_t bits = 0;
    const gsize n = g_variant_n_children(words);
    for (gsize i = 0; i < n && i < 2; ++i) {
        guint32 word = 0;
        g_variant_get_child(words, i, "u", &word);
        bits |= std::uint64_t{word} << (32 * i);
    }
    g_variant_unref(words);
    return bits;
}

bool has_state_bit(std::uint64_t states, AtspiStateType state) {
    return (states >> static_cast<unsigned>(state)) & 1u;
}

bool has_state(const Node& object, AtspiStateType state) {
    auto states = states_of(object);
    return states && has_state_bit(*states, state);
}

std::optional<std::string> name_of(const Node& object) {
    return string_property(object, accessible_iface, "Name");
}

bool is_password(const Node& object) {
    return role_of(object) == ATSPI_ROLE_PASSWORD_TEXT;
}

bool has_interface(const Node& object, const char* iface) {
    VariantPtr reply = invoke(object, accessible_iface, "GetInterfaces", nullptr, "(as)");
    if (!reply)
        return false;
    GVariant* names = g_variant_get_child_value(reply.get(), 0);
    bool found = false;
    const gsize n = g_variant_n_children(names);
    for (gsize i = 0; i < n && !found; ++i) {
        const char* name = nullptr;
        g_variant_get_child(names, i, "&s", &name);
        found = name && std::string_view(name) == iface;
    }
    g_variant_unref(names);
    return found;
}

int child_count(const Node& object) {
    VariantPtr value = property(object, accessible_iface, "ChildCount");
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32))
        return -1;
    return g_variant_get_int32(value.get());
}

Node child_at(const Node& object, int index) {
    return node_reply(object, invoke(object, accessible_iface, "GetChildAtIndex",
                                     g_variant_new("(i)", index), "((so))"));
}

std::vector<Node> children(const Node& object, int limit) {
    std::vector<Node> out;
    const int count = child_count(object);
    for (int i = 0; i < count && i < limit; ++i) {
        if (Node child = child_at(object, i))
            out.push_back(std::move(child));
    }
    return out;
}

Node parent_of(const Node& object) {
    VariantPtr value = property(object, accessible_iface, "Parent");
    return value ? node_of(object, value.get()) : Node{};
}

int index_in_parent(const Node& object) {
    return int_reply(invoke(object, accessible_iface, "GetIndexInParent", nullptr, "(i)"))
        .value_or(-1);
}

// The process behind the object's connection, as the bus daemon knows it.
std::optional<desktop::ProcessId> process_of(const Node& object) {
    if (!object)
        return std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(
        object.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", object.name.c_str()),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, daemon_call_timeout_ms, nullptr, nullptr);
    if (!reply)
        return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<desktop::ProcessId>(pid);
}

// The name and version of the toolkit that draws the object, which its
// application's root object tells.
std::optional<std::string> toolkit_of(const Node& object, const char* what = "ToolkitName") {
    return string_property(Node{object.bus, object.name, root_path}, application_iface, what);
}

// Whether the application of `object` is drawn by `toolkit`.
bool drawn_by(const Node& object, Toolkit toolkit) {
    const auto name = toolkit_of(object);
    return name && is_toolkit(toolkit, *name, [&] { return toolkit_of(object, "Version"); });
}

// The application registered by `pid`, or nothing.
Node application_of(GDBusConnection* bus, desktop::ProcessId pid) {
    const Node desktop{bus, registry_name, root_path};
    for (Node& app : children(desktop, 512)) {
        if (process_of(app) == pid)
            return std::move(app);
    }
    return Node{};
}

// The application's window for the window in front: the active one, else the
// one with its title, else the first.
Node frame_of(const Node& app, const std::string& title) {
    std::vector<Node> frames = children(app, 256);
    for (Node& frame : frames) {
        if (has_state(frame, ATSPI_STATE_ACTIVE))
            return std::move(frame);
    }
    for (Node& frame : frames) {
        if (name_of(frame) == title)
            return std::move(frame);
    }
    return frames.empty() ? Node{} : std::move(frames.front());
}

// What the walk for the focus reads of an object's states.
WalkStates walk_states(const Node& object) {
    WalkStates out;
    if (auto states = states_of(object)) {
        out.stateless = *states == 0;
        out.focused = has_state_bit(*states, ATSPI_STATE_FOCUSED);
        out.showing = has_state_bit(*states, ATSPI_STATE_SHOWING);
        out.visible = has_state_bit(*states, ATSPI_STATE_VISIBLE);
    }
    return out;
}

// The focused object below `frame`: the deepest FOCUSED object of a walk
// (web content's containers report FOCUSED too: the deepest is the one). No
// Collection query: the application answers it by visiting every object it
// has, and LibreOffice Calc, asked so, creates every cell of its sheet and
// stays busy for minutes, deaf to typing and to the copy key. The walk is
// bounded; in LibreOffice's windows (`libreoffice`) it passes over menus.
Node focused_below(const Node& frame, bool libreoffice) {
    std::vector<WalkStates> window_children;
    for (const Node& kid : children(frame, 256))
        window_children.push_back(walk_states(kid));
    const bool visible_shows = visible_stands_for_showing(window_children);
    // Depth first, so that a later, deeper FOCUSED object replaces its ancestor.
    Node deepest;
    int deepest_depth = -1;
    int examined = 0;
    std::vector<std::pair<Node, int>> stack{{frame, 0}};
    while (!stack.empty()) {
        auto [object, depth] = std::move(stack.back());
        stack.pop_back();
        if (++examined > max_focus_walk)
            continue;
        const WalkStates states = walk_states(object);
        if (depth > deepest_depth && states.focused) {
            deepest = object;
            deepest_depth = depth;
        }
        if (may_hold_focus_below(states, depth == 0, visible_shows) &&
            !(libreoffice && role_of(object) == ATSPI_ROLE_MENU)) {
            std::vector<Node> kids = children(object, 256);
            for (auto it = kids.rbegin(); it != kids.rend(); ++it)
                stack.emplace_back(std::move(*it), depth + 1);
        }
    }
    return deepest;
}

// ---- texts ----

bool has_text_iface(const Node& object) {
    return has_interface(object, text_iface);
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

std::u32string object_text(const Node& text, int start, int end) {
    VariantPtr reply =
        invoke(text, text_iface, "GetText", g_variant_new("(ii)", start, end), "(s)");
    if (!reply)
        return {};
    const char* raw = nullptr;
    g_variant_get(reply.get(), "(&s)", &raw);
    return decode(raw);
}

int character_count(const Node& object) {
    VariantPtr value = property(object, text_iface, "CharacterCount");
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32))
        return -1;
    return g_variant_get_int32(value.get());
}

// The selections of `object` (which has the text interface) in characters,
// as AT-SPI counts them; none when one of them cannot be read.
std::optional<Ranges> selections_of(const Node& object) {
    auto count = int_reply(invoke(object, text_iface, "GetNSelections", nullptr, "(i)"));
    if (!count)
        return std::nullopt;
    Ranges out;
    for (int i = 0; i < *count; ++i) {
        VariantPtr range =
            invoke(object, text_iface, "GetSelection", g_variant_new("(i)", i), "(ii)");
        if (!range)
            return std::nullopt;
        gint32 start = 0, end = 0;
        g_variant_get(range.get(), "(ii)", &start, &end);
        out.emplace_back(start, end);
    }
    // Chromium reports its offsets converted twice (see true_offsets).
    if (out.empty() || !drawn_by(object, Toolkit::Chromium))
        return out;
    return true_offsets(object_text(object, 0, -1), std::move(out));
}

// The object an embedded character at `offset` of `object` stands for, or nothing.
Node embedded_at(const Node& object, int offset) {
    auto link_index = int_reply(
        invoke(object, hypertext_iface, "GetLinkIndex", g_variant_new("(i)", offset), "(i)"));
    if (!link_index || *link_index < 0)
        return Node{};
    Node link = node_reply(object, invoke(object, hypertext_iface, "GetLink",
                                          g_variant_new("(i)", *link_index), "((so))"));
    if (!link)
        return Node{};
    return node_reply(
        link, invoke(link, hyperlink_iface, "GetObject", g_variant_new("(i)", 0), "((so))"));
}

// Whether an embedded object stands on lines of its own: its display, where
// the toolkit tells it (browsers do), else its role.
bool is_block(const Node& object) {
    VariantPtr reply = invoke(object, accessible_iface, "GetAttributes", nullptr, "(a{ss})");
    if (reply) {
        GVariant* attributes = g_variant_get_child_value(reply.get(), 0);
        const char* display = nullptr;
        const bool found = g_variant_lookup(attributes, "display", "&s", &display);
        std::optional<bool> block;
        if (found && display)
            block = is_block_display(display);
        g_variant_unref(attributes);
        if (block)
            return *block;
    }
    switch (role_of(object).value_or(ATSPI_ROLE_INVALID)) {
        case ATSPI_ROLE_PARAGRAPH:
        case ATSPI_ROLE_HEADING:
        case ATSPI_ROLE_SECTION:
        case ATSPI_ROLE_FORM:
        case ATSPI_ROLE_LIST:
        case ATSPI_ROLE_LIST_ITEM:
        case ATSPI_ROLE_TABLE:
        case ATSPI_ROLE_TABLE_ROW:
        case ATSPI_ROLE_PANEL:
        case ATSPI_ROLE_BLOCK_QUOTE:
        case ATSPI_ROLE_HEADER:
        case ATSPI_ROLE_FOOTER:
        case ATSPI_ROLE_ARTICLE:
        case ATSPI_ROLE_LANDMARK:
        case ATSPI_ROLE_ENTRY:
            return true;
        default:
            return false;
    }
}

void append_expanded(const Node& object, int start, int end, int depth, Expansion& out);

// The text an embedded object stands for: its selected part when it has a
// selection (the ends of a selection that spans objects), all of it when it
// reports none (it lies wholly inside the selection). A selection it
// reports empty or that cannot be read is never widened to all of it.
void append_embedded(const Node& child, int depth, Expansion& out) {
    if (is_password(child))
        return;  // a select-all must not pull a password out
    if (!has_text_iface(child))
        return;
    auto selections = selections_of(child);
    if (!selections)
        return;
    const bool block = is_block(child);
    if (block)
        out.block_edge();
    if (selections->empty()) {
        append_expanded(child, 0, -1, depth + 1, out);
    } else {
        for (auto [start, end] : *selections) {
            if (end > start)
                append_expanded(child, start, end, depth + 1, out);
        }
    }
    if (block)
        out.block_edge();
}

// The characters [start, end) of `object`, embedded objects followed,
// U+FFFC and U+FEFF dropped.
void append_expanded(const Node& object, int start, int end, int depth, Expansion& out) {
    const std::u32string chars = object_text(object, start, end);
    for (const TextPiece& piece : split_at_embedded(chars, depth < max_embedding_depth)) {
        if (piece.embedded) {
            if (Node child = embedded_at(object, start + piece.start))
                append_embedded(child, depth, out);
            continue;
        }
        for (int i = piece.start; i < piece.end; ++i) {
            if (const char32_t c = chars[static_cast<std::size_t>(i)]; !is_dropped(c))
                out.put(c);
        }
    }
}

// The characters [start, end) of `object` as UTF-16.
std::u16string expanded_text(const Node& object, int start, int end) {
    Expansion expansion;
    append_expanded(object, start, end, 0, expansion);
    return std::move(expansion.out);
}

std::optional<Box> box_reply(const VariantPtr& reply, const char* type) {
    if (!reply)
        return std::nullopt;
    Box out;
    g_variant_get(reply.get(), type, &out.x, &out.y, &out.width, &out.height);
    return out;
}

std::optional<Box> component_extents(const Node& object, AtspiCoordType type) {
    return box_reply(invoke(object, component_iface, "GetExtents",
                            g_variant_new("(u)", static_cast<guint32>(type)), "((iiii))"),
                     "((iiii))");
}

// The map for the application window `frame`, whose X window has the box
// `real` (screen pixels) and GTK's margin `extents` where it has one. GTK 4
// has no screen coordinates at all on X11: a window at the screen's corner
// reports the same boxes as one elsewhere would, so its toolkit is asked
// where the boxes leave it open.
CoordinateMap coordinate_map(const Node& frame, const std::optional<desktop::Rect>& real,
                             const std::optional<FrameExtents>& extents) {
    if (!frame || !real)
        return {};
    const auto screen = component_extents(frame, ATSPI_COORD_TYPE_SCREEN);
    if (!screen)
        return {};
    return coordinate_map(*real, *screen, component_extents(frame, ATSPI_COORD_TYPE_WINDOW),
                          extents, [&] { return drawn_by(frame, Toolkit::Gtk4); });
}

// The object of the window `frame` that holds `pane`, a few levels below
// the window, or nothing. Asked upwards, the pane names the window as its
// parent; only the walk downwards passes the desktop panel that holds it.
Node holder_below(const Node& frame, const Node& pane) {
    constexpr int max_depth = 4;
    std::vector<Node> level{frame};
    for (int depth = 0; depth < max_depth && !level.empty(); ++depth) {
        std::vector<Node> next;
        for (const Node& object : level) {
            for (Node& child : children(object, 16)) {
                if (child == pane)
                    return object;
                next.push_back(std::move(child));
            }
        }
        level = std::move(next);
    }
    return Node{};
}

// The map for `object` of the LibreOffice window `frame` whose map is
// `map`: moved by how far its own objects' boxes are off (see
// held_pane_offset).
CoordinateMap map_in_held_pane(const Node& frame, const Node& object, CoordinateMap map) {
    constexpr int max_levels = 32;
    Node pane = object;
    for (int i = 0; pane && i < max_levels && role_of(pane) != ATSPI_ROLE_ROOT_PANE; ++i)
        pane = parent_of(pane);
    if (!pane || role_of(pane) != ATSPI_ROLE_ROOT_PANE)
        return map;
    const Node holder = holder_below(frame, pane);
    const auto box = component_extents(pane, ATSPI_COORD_TYPE_SCREEN);
    const auto held = holder ? component_extents(holder, ATSPI_COORD_TYPE_SCREEN) : std::nullopt;
    if (!box || !held)
        return map;
    const desktop::Point offset = held_pane_offset(*box, *held);
    map.dx += offset.x * map.scale;
    map.dy += offset.y * map.scale;
    return map;
}

std::optional<desktop::Rect> extents_of(const Node& object) {
    const auto rect = component_extents(object, ATSPI_COORD_TYPE_SCREEN);
    if (!rect)
        return std::nullopt;
    return desktop::Rect{rect->x, rect->y, rect->x + rect->width, rect->y + rect->height};
}

std::optional<desktop::CharacterExtents> character_extents(
    const Node& text, int offset, AtspiCoordType type = ATSPI_COORD_TYPE_SCREEN) {
    auto box =
        box_reply(invoke(text, text_iface, "GetCharacterExtents",
                         g_variant_new("(iu)", offset, static_cast<guint32>(type)), "(iiii)"),
                  "(iiii)");
    if (!box)
        return std::nullopt;
    return desktop::CharacterExtents{box->x, box->y, box->width, box->height};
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
// coordinates only, which `map` turns into the screen's. The KDE text
// editor component's flat boxes are read as flat_line_box says.
std::optional<desktop::Rect> reported_range_box(const Node& object, int start, int end,
                                                const CoordinateMap& map) {
    AtspiCoordType type = ATSPI_COORD_TYPE_SCREEN;
    auto first = character_extents(object, start, type);
    if (!first && map.window_relative) {
        type = ATSPI_COORD_TYPE_WINDOW;
        first = character_extents(object, start, type);
    }
    if (first && is_flat_line_box(*first)) {
        const auto last = end - 1 > start ? character_extents(object, end - 1, type) : first;
        const auto area = extents_of(object);
        const Node parent = parent_of(object);
        const auto holder = parent ? extents_of(parent) : std::nullopt;
        return flat_line_box(*first, last, area, holder);
    }

    const auto range =
        box_reply(invoke(object, text_iface, "GetRangeExtents",
                         g_variant_new("(iiu)", start, end, static_cast<guint32>(type)), "(iiii)"),
                  "(iiii)");
    std::optional<desktop::Rect> out;
    if (range && range->width > 0 && range->height > 0)
        out = desktop::Rect{range->x, range->y, range->x + range->width, range->y + range->height};
    if (out)
        return out;
    for (int offset : {start, end - 1}) {
        auto box = offset == start ? first : character_extents(object, offset, type);
        if (!box || box->width <= 0 || box->height <= 0)
            continue;
        out =
            union_of(out, desktop::Rect{box->x, box->y, box->x + box->width, box->y + box->height});
    }
    return out;
}

// The paragraph of the character at `offset` where the object is a Qt 5
// plain-text editor that counts its line from the paragraph's top (see
// counted_from_own_top), or nothing.
std::optional<int> paragraph_counted_from_its_own_top(const Node& object, int offset,
                                                      const desktop::Rect& box) {
    if (!drawn_by(object, Toolkit::Qt5))
        return std::nullopt;
    const int paragraph = paragraph_index(object_text(object, 0, offset));
    if (paragraph == 0)
        return std::nullopt;
    if (!counted_from_own_top(paragraph, character_extents(object, 0), box))
        return std::nullopt;
    return paragraph;
}

// The first paragraph in view of a Qt 5 plain-text editor: its vertical
// scroll bar counts paragraphs. Nothing found counts as the top.
int first_paragraph_in_view(const Node& object) {
    std::vector<Node> queue = children(object, 8);
    for (std::size_t i = 0; i < queue.size() && i < 24; ++i) {
        const auto states = states_of(queue[i]).value_or(0);
        if (role_of(queue[i]) == ATSPI_ROLE_SCROLL_BAR &&
            has_state_bit(states, ATSPI_STATE_VERTICAL)) {
            VariantPtr value = property(queue[i], "org.a11y.atspi.Value", "CurrentValue");
            if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_DOUBLE))
                return std::max(0,
                                static_cast<int>(std::lround(g_variant_get_double(value.get()))));
            return 0;
        }
        for (Node& child : children(queue[i], 8))
            queue.push_back(std::move(child));
    }
    return 0;
}

std::optional<desktop::Rect> range_box(const Node& object, int start, int end,
                                       const CoordinateMap& map) {
    auto box = reported_range_box(object, start, end, map);
    if (!box || map.window_relative || end <= start)
        return box;
    auto last = paragraph_counted_from_its_own_top(object, end - 1, *box);
    if (!last || box->bottom <= box->top)
        return box;
    const int first = paragraph_index(object_text(object, 0, start));
    return placed_on_lines(*box, first, *last, first_paragraph_in_view(object));
}

// The boxes of the characters [start, end) of `object`, embedded objects
// followed to their own selected characters: an embedded paragraph's box is
// the whole paragraph, not the selected words in it.
void append_boxes(const Node& object, int start, int end, int depth, const CoordinateMap& map,
                  std::vector<desktop::Rect>& out) {
    if (!has_text_iface(object))
        return;
    const std::u32string chars = object_text(object, start, end);
    for (const TextPiece& piece : split_at_embedded(chars, depth < max_embedding_depth)) {
        if (!piece.embedded) {
            if (auto box = range_box(object, start + piece.start, start + piece.end, map))
                out.push_back(*box);
            continue;
        }
        const Node child = embedded_at(object, start + piece.start);
        if (!child || !has_text_iface(child))
            continue;
        auto selections = selections_of(child);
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
}

constexpr desktop::HResult call_failed = desktop::hresult::e_fail;
constexpr desktop::HResult element_gone = desktop::hresult::uia_e_element_not_available;

// ---- UI Automation over AT-SPI ----

class AtspiTextRange final : public desktop::UiaTextRange {
  public:
    AtspiTextRange(std::shared_ptr<AtspiOwner> owner, Node object, int start, int end,
                   CoordinateMap map)
        : owner_(std::move(owner)),
          object_(std::move(object)),
          start_(start),
          end_(end),
          map_(map) {}

    desktop::ComResult<std::u16string> get_text(std::int32_t max_length) override {
        auto text = owner_->call([&] { return expanded_text(object_, start_, end_); });
        if (!text)
            return std::unexpected(call_failed);
        if (max_length >= 0 && text->size() > static_cast<std::size_t>(max_length)) {
            text->resize(static_cast<std::size_t>(max_length));
        }
        return std::move(*text);
    }

    desktop::ComResult<desktop::BoundingRectangles> get_bounding_rectangles() override {
        auto rects = owner_->call([&]() -> desktop::BoundingRectangles {
            if (!has_text_iface(object_))
                return std::nullopt;
            std::vector<desktop::Rect> boxes;
            append_boxes(object_, start_, end_, 0, map_, boxes);
            const auto area = extents_of(object_);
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
            if (!has_text_iface(object_))
                return false;
            // Selecting what is selected already changes nothing, and GTK 4
            // moves its cursor instead when asked.
            if (auto current = selections_of(object_);
                current && !current->empty() &&
                current->front() == std::pair<int, int>{start_, end_}) {
                return true;
            }
            if (bool_reply(invoke(object_, text_iface, "SetSelection",
                                  g_variant_new("(iii)", 0, start_, end_), "(b)"))) {
                return true;
            }
            return bool_reply(invoke(object_, text_iface, "AddSelection",
                                     g_variant_new("(ii)", start_, end_), "(b)"));
        });
        if (!done || !*done)
            return std::unexpected(call_failed);
        return {};
    }

  private:
    std::shared_ptr<AtspiOwner> owner_;
    Node object_;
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
    Node object;
    int start = 0;
    int end = 0;
};

// The non-empty selections of `object`; none when they cannot be read.
std::optional<Ranges> nonempty_selections(const Node& object) {
    if (!has_text_iface(object))
        return std::nullopt;
    auto out = selections_of(object);
    if (out)
        std::erase_if(*out, [](const auto& range) { return range.second <= range.first; });
    return out;
}

bool is_paragraph(const Node& object) {
    return role_of(object) == ATSPI_ROLE_PARAGRAPH;
}

std::optional<int> caret_offset(const Node& object) {
    VariantPtr offset = property(object, text_iface, "CaretOffset");
    if (!offset || !g_variant_is_of_type(offset.get(), G_VARIANT_TYPE_INT32))
        return std::nullopt;
    return g_variant_get_int32(offset.get());
}

// A selection split over LibreOffice's paragraph objects (see
// continuation): the parts of the paragraphs beside `object` that continue
// its selection `own`, or that end at its caret where it has no selected
// part of its own (see reaches_paragraph_edge), in document order: before
// it (`step` -1) or after it (`step` 1); empty paragraphs are passed over.
std::vector<SelectedPart> continued_selection(const Node& object, const Ranges& own, int step) {
    constexpr int max_paragraphs = 256;
    std::vector<SelectedPart> out;
    if (!is_paragraph(object))
        return out;
    // Only the end of the selection needs the paragraph's length.
    const auto caret = own.empty() ? caret_offset(object) : std::nullopt;
    if (!reaches_paragraph_edge(own, caret, step, step < 0 ? 0 : character_count(object)))
        return out;
    const Node parent = parent_of(object);
    if (!parent || has_text_iface(parent))
        return out;
    const int count = child_count(parent);
    int index = index_in_parent(object);
    if (index < 0)
        return out;
    for (int walked = 0; walked < max_paragraphs; ++walked) {
        index += step;
        if (index < 0 || index >= count)
            break;
        Node sibling = child_at(parent, index);
        if (!sibling || !is_paragraph(sibling))
            break;
        const int length = character_count(sibling);
        if (length == 0)
            continue;
        const auto parts = nonempty_selections(sibling);
        const auto added = parts ? continuation(*parts, length, step) : std::nullopt;
        if (!added)
            break;
        for (auto [start, end] : added->parts)
            out.push_back(SelectedPart{sibling, start, end});
        if (!added->onward)
            break;
    }
    if (step < 0)
        std::ranges::reverse(out);
    return out;
}

class AtspiTextPattern final : public desktop::UiaTextPattern {
  public:
    AtspiTextPattern(std::shared_ptr<AtspiOwner> owner, Node object, CoordinateMap map)
        : owner_(std::move(owner)), object_(std::move(object)), map_(map) {}

    desktop::ComResult<desktop::UiaTextRangeArrayPtr> get_selection() override {
        auto parts = owner_->call([&]() -> std::optional<std::vector<SelectedPart>> {
            auto own = nonempty_selections(object_);
            if (!own)
                return std::nullopt;
            std::vector<SelectedPart> out = continued_selection(object_, *own, -1);
            for (auto [start, end] : *own)
                out.push_back(SelectedPart{object_, start, end});
            std::ranges::move(continued_selection(object_, *own, 1), std::back_inserter(out));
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
    Node object_;
    CoordinateMap map_;
};

// An element found through a window (its focus, a point in it, the window
// itself) answers with the window's process: content another process draws
// inside it (a web view's web process) is what the user sees in that
// window, and AT-SPI would name the drawing process instead.
class AtspiElement final : public desktop::UiaElement {
  public:
    AtspiElement(std::shared_ptr<AtspiOwner> owner, Node object, desktop::ProcessId window_process,
                 CoordinateMap map)
        : owner_(std::move(owner)),
          object_(std::move(object)),
          window_process_(window_process),
          map_(map) {}

    const Node& get() const { return object_; }
    desktop::ProcessId window_process() const { return window_process_; }
    const CoordinateMap& map() const { return map_; }

    desktop::ComResult<desktop::ProcessId> get_current_process_id() override {
        if (window_process_ != 0)
            return window_process_;
        auto pid = owner_->call([&] { return process_of(object_); });
        if (!pid || !*pid)
            return std::unexpected(element_gone);
        return **pid;
    }

    desktop::ComResult<bool> has_role(AtspiRole wanted) {
        auto role = owner_->call([&] { return role_of(object_); });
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

    // Text without the editable state (page text, a document view, a label)
    // is there to be read; so is a document that says nothing of editing.
    desktop::ComResult<bool> get_current_is_read_only() override {
        auto read_only = owner_->call([&]() -> std::optional<bool> {
            auto states = states_of(object_);
            if (!states)
                return std::nullopt;
            if (has_state_bit(*states, ATSPI_STATE_READ_ONLY))
                return true;
            if (has_state_bit(*states, ATSPI_STATE_EDITABLE))
                return false;
            if (has_text_iface(object_))
                return true;
            const auto role = role_of(object_);
            return role == ATSPI_ROLE_DOCUMENT_FRAME || role == ATSPI_ROLE_DOCUMENT_WEB;
        });
        if (!read_only || !*read_only)
            return std::unexpected(element_gone);
        return **read_only;
    }

    desktop::ComResult<desktop::Rect> get_current_caret_rectangle() override {
        auto box = owner_->call([&]() -> std::optional<desktop::Rect> {
            if (!has_text_iface(object_))
                return std::nullopt;
            VariantPtr offset = property(object_, text_iface, "CaretOffset");
            if (!offset || !g_variant_is_of_type(offset.get(), G_VARIANT_TYPE_INT32))
                return std::nullopt;
            const int caret = g_variant_get_int32(offset.get());
            if (caret < 0)
                return std::nullopt;
            // The character after the caret; at the end of the text, the one before it.
            auto box = range_box(object_, caret, caret + 1, map_);
            if (!box && caret > 0)
                box = range_box(object_, caret - 1, caret, map_);
            if (!box)
                return std::nullopt;
            const auto area = extents_of(object_);
            return area ? from_own_corner(*box, *area) : *box;
        });
        if (!box || !*box)
            return std::unexpected(call_failed);
        return map_.apply(**box);
    }

    desktop::ComResult<std::u16string> get_current_name() override {
        auto name = owner_->call([&] { return name_of(object_); });
        if (!name || !*name)
            return std::unexpected(element_gone);
        return platform::utf8_to_utf16(**name);
    }

    desktop::ComResult<desktop::Rect> get_current_bounding_rectangle() override {
        auto rect = owner_->call([&] { return extents_of(object_); });
        if (!rect || !*rect)
            return std::unexpected(element_gone);
        return map_.apply(**rect);
    }

    desktop::ComResult<desktop::UiaTextPatternPtr> get_current_text_pattern() override {
        auto has_text = owner_->call([&] { return has_text_iface(object_); });
        if (!has_text)
            return std::unexpected(element_gone);
        if (!*has_text)
            return desktop::UiaTextPatternPtr{};
        return std::make_shared<AtspiTextPattern>(owner_, object_, map_);
    }

    desktop::ComResult<void> set_focus() override {
        auto done = owner_->call([&] {
            // GTK 4 refuses the request; an element that has the focus
            // already is where the request would have put it.
            return bool_reply(invoke(object_, component_iface, "GrabFocus", nullptr, "(b)")) ||
                   has_state(object_, ATSPI_STATE_FOCUSED);
        });
        if (!done || !*done)
            return std::unexpected(call_failed);
        return {};
    }

  private:
    std::shared_ptr<AtspiOwner> owner_;
    Node object_;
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
        auto parent = owner_->call([&] { return parent_of(ours->get()); });
        if (!parent)
            return std::unexpected(call_failed);
        if (!*parent)
            return desktop::UiaElementPtr{};
        return std::make_shared<AtspiElement>(owner_, std::move(*parent), ours->window_process(),
                                              ours->map());
    }

  private:
    std::shared_ptr<AtspiOwner> owner_;
};

// Where the foreground window's accessible objects are: its process and
// title; and its box on the screen with GTK's margin inside it, which its
// boxes are mapped into.
struct WindowOwner {
    desktop::ProcessId pid = 0;
    std::string title;
    std::optional<desktop::Rect> box;
    std::optional<FrameExtents> extents;
};

std::optional<WindowOwner> owner_of(X11Windows& windows, desktop::WindowHandle window) {
    if (window == 0)
        return std::nullopt;
    const desktop::ProcessId pid = windows.get_window_thread_process_id(window).process_id;
    if (pid == 0)
        return std::nullopt;
    std::optional<desktop::Rect> box;
    if (auto rect = windows.get_window_rect(window))
        box = *rect;
    return WindowOwner{pid, platform::utf16_to_utf8(windows.get_window_text(window, 4096)), box,
                       windows.get_frame_extents(window)};
}

// The owner's window in its application's accessibility tree, or nothing.
Node frame_of_owner(GDBusConnection* bus, const WindowOwner& owner) {
    const Node app = application_of(bus, owner.pid);
    return app ? frame_of(app, owner.title) : Node{};
}

class AtspiAutomation final : public desktop::UiAutomation {
  public:
    AtspiAutomation(std::shared_ptr<AtspiOwner> owner, std::shared_ptr<X11Windows> windows)
        : owner_(std::move(owner)), windows_(std::move(windows)) {}

    // AT-SPI has no desktop-wide focus: the focused object is looked for in
    // the application of the foreground window.
    desktop::ComResult<desktop::UiaElementPtr> get_focused_element() override {
        auto front = owner_of(*windows_, windows_->get_foreground_window());
        if (!front)
            return desktop::UiaElementPtr{};
        auto focused = owner_->call([&]() -> std::pair<Node, CoordinateMap> {
            const Node frame = frame_of_owner(owner_->bus(), *front);
            if (!frame)
                return {Node{}, {}};
            const bool libreoffice =
                is_libreoffice(name_of(Node{frame.bus, frame.name, root_path}).value_or(""));
            Node focused = focused_below(frame, libreoffice);
            CoordinateMap map = coordinate_map(frame, front->box, front->extents);
            if (libreoffice)
                map = map_in_held_pane(frame, focused, map);
            return {std::move(focused), map};
        });
        if (!focused)
            return std::unexpected(call_failed);
        if (!focused->first)
            return desktop::UiaElementPtr{};
        return std::make_shared<AtspiElement>(owner_, std::move(focused->first), front->pid,
                                              focused->second);
    }

    desktop::ComResult<desktop::UiaElementPtr> element_from_point(desktop::Point point) override {
        const desktop::WindowHandle under = windows_->window_from_point(point);
        auto owner = owner_of(*windows_, under ? windows_->get_ancestor_root(under) : 0);
        if (!owner)
            return desktop::UiaElementPtr{};
        auto found = owner_->call([&]() -> std::pair<Node, CoordinateMap> {
            Node current = frame_of_owner(owner_->bus(), *owner);
            const CoordinateMap map = coordinate_map(current, owner->box, owner->extents);
            // The point as the application counts (its window's corner, its scale).
            const desktop::Point asked = map.unapply(point);
            for (int depth = 0; current && depth < 64; ++depth) {
                const auto type = static_cast<guint32>(
                    map.window_relative ? ATSPI_COORD_TYPE_WINDOW : ATSPI_COORD_TYPE_SCREEN);
                Node child = node_reply(
                    current, invoke(current, component_iface, "GetAccessibleAtPoint",
                                    g_variant_new("(iiu)", asked.x, asked.y, type), "((so))"));
                if (!child || child == current)
                    break;
                current = std::move(child);
            }
            return {std::move(current), map};
        });
        if (!found)
            return std::unexpected(call_failed);
        if (!found->first)
            return desktop::UiaElementPtr{};
        return std::make_shared<AtspiElement>(owner_, std::move(found->first), owner->pid,
                                              found->second);
    }

    desktop::ComResult<desktop::UiaElementPtr> element_from_handle(
        desktop::WindowHandle window) override {
        auto owner = owner_of(*windows_, window);
        if (!owner)
            return std::unexpected(element_gone);
        auto frame = owner_->call([&]() -> std::pair<Node, CoordinateMap> {
            Node found = frame_of_owner(owner_->bus(), *owner);
            const CoordinateMap map = coordinate_map(found, owner->box, owner->extents);
            return {std::move(found), map};
        });
        if (!frame)
            return std::unexpected(call_failed);
        if (!frame->first)
            return std::unexpected(element_gone);
        return std::make_shared<AtspiElement>(owner_, std::move(frame->first), owner->pid,
                                              frame->second);
    }

    desktop::ComResult<desktop::UiaTreeWalkerPtr> get_raw_view_walker() override {
        return std::make_shared<AtspiTreeWalker>(owner_);
    }

  private:
    std::shared_ptr<AtspiOwner> owner_;
    std::shared_ptr<X11Windows> windows_;
};

class AtspiCom final : public desktop::Com {
  public:
    AtspiCom(std::shared_ptr<AtspiOwner> owner, std::shared_ptr<X11Windows> windows)
        : owner_(std::move(owner)), windows_(std::move(windows)) {}
    // There are no apartments: the accessibility connection serves any thread.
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
    std::shared_ptr<X11Windows> windows_;
};

// ---- the accessibility walk (the IAccessible2 step) over AT-SPI ----

// Offsets in UTF-16 units over an object's text, which AT-SPI counts in code points.
class AtspiAccessibleText final : public desktop::AccessibleText {
  public:
    AtspiAccessibleText(std::shared_ptr<AtspiOwner> owner, Node object, CoordinateMap map)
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
        auto box = owner_->call([&] { return character_extents(object_, character); });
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
        auto text = owner_->call([&] { return expanded_text(object_, first, last); });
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
            auto read = selections_of(object_);
            if (!read)
                return false;
            selections_ = std::move(*read);
            if (!selections_.empty())
                text_ = object_text(object_, 0, -1);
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
    Node object_;
    CoordinateMap map_;
    bool loaded_ = false;
    std::u32string text_;
    Ranges selections_;
};

// The service query finds the object's own text interface.
class AtspiServiceProvider final : public desktop::ServiceProvider {
  public:
    AtspiServiceProvider(std::shared_ptr<AtspiOwner> owner, Node object, CoordinateMap map)
        : owner_(std::move(owner)), object_(std::move(object)), map_(map) {}
    desktop::ComResult<desktop::AccessibleTextPtr> query_service_accessible_text() override {
        auto has_text = owner_->call([&] { return has_text_iface(object_); });
        if (!has_text)
            return std::unexpected(call_failed);
        if (!*has_text)
            return desktop::AccessibleTextPtr{};
        return std::make_shared<AtspiAccessibleText>(owner_, object_, map_);
    }

  private:
    std::shared_ptr<AtspiOwner> owner_;
    Node object_;
    CoordinateMap map_;
};

class AtspiAccessibleObject final : public desktop::Accessible {
  public:
    AtspiAccessibleObject(std::shared_ptr<AtspiOwner> owner, Node object, CoordinateMap map)
        : owner_(std::move(owner)), object_(std::move(object)), map_(map) {}

    const Node& get() const { return object_; }
    const CoordinateMap& map() const { return map_; }

    desktop::ComResult<desktop::ServiceProviderPtr> query_service_provider() override {
        return std::make_shared<AtspiServiceProvider>(owner_, object_, map_);
    }

    // Only the protected bit is read; a password field is known by its role.
    desktop::ComResult<desktop::Variant> get_acc_state(std::int32_t) override {
        auto role = owner_->call([&] { return role_of(object_); });
        if (!role || !*role)
            return std::unexpected(call_failed);
        desktop::Variant state;
        state.type = desktop::Variant::Type::I4;
        state.i4 = **role == ATSPI_ROLE_PASSWORD_TEXT
                       ? static_cast<std::int32_t>(desktop::accessible_state::system_protected)
                       : 0;
        return state;
    }

    desktop::ComResult<std::int32_t> get_acc_child_count() override {
        auto count = owner_->call([&] { return child_count(object_); });
        if (!count || *count < 0)
            return std::unexpected(call_failed);
        return *count;
    }

  private:
    std::shared_ptr<AtspiOwner> owner_;
    Node object_;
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
    AtspiAccessibility(std::shared_ptr<AtspiOwner> owner, std::shared_ptr<X11Windows> windows)
        : owner_(std::move(owner)), windows_(std::move(windows)) {}

    // The window's accessible object is its application's frame; the client
    // area and the window are one object here.
    desktop::ComResult<desktop::AccessiblePtr> accessible_object_from_window(
        desktop::WindowHandle window, std::int32_t) override {
        auto owner = owner_of(*windows_, window);
        if (!owner)
            return std::unexpected(desktop::hresult::e_invalid_arg);
        auto frame = owner_->call([&]() -> std::pair<Node, CoordinateMap> {
            Node found = frame_of_owner(owner_->bus(), *owner);
            const CoordinateMap map = coordinate_map(found, owner->box, owner->extents);
            return {std::move(found), map};
        });
        if (!frame)
            return std::unexpected(call_failed);
        if (!frame->first)
            return desktop::AccessiblePtr{};
        return std::make_shared<AtspiAccessibleObject>(owner_, std::move(frame->first),
                                                       frame->second);
    }

    desktop::ComResult<std::int32_t> accessible_children(
        const desktop::AccessiblePtr& container, std::int32_t start,
        std::span<desktop::Variant> slots) override {
        auto* ours = dynamic_cast<AtspiAccessibleObject*>(container.get());
        if (!ours)
            return std::unexpected(desktop::hresult::e_invalid_arg);
        auto kids = owner_->call([&] {
            std::vector<Node> out;
            const int count = child_count(ours->get());
            for (int i = start; i < count && out.size() < slots.size(); ++i) {
                if (Node child = child_at(ours->get(), i))
                    out.push_back(std::move(child));
            }
            return out;
        });
        if (!kids)
            return std::unexpected(call_failed);
        std::int32_t filled = 0;
        for (Node& child : *kids) {
            desktop::Variant& slot = slots[static_cast<std::size_t>(filled++)];
            slot.type = desktop::Variant::Type::Dispatch;
            slot.dispatch = std::make_shared<AtspiDispatch>(
                std::make_shared<AtspiAccessibleObject>(owner_, std::move(child), ours->map()));
        }
        return filled;
    }

  private:
    std::shared_ptr<AtspiOwner> owner_;
    std::shared_ptr<X11Windows> windows_;
};

}  // namespace

std::shared_ptr<desktop::Com> make_atspi_com(std::shared_ptr<AtspiOwner> owner,
                                             std::shared_ptr<X11Windows> windows) {
    return std::make_shared<AtspiCom>(std::move(owner), std::move(windows));
}

std::shared_ptr<desktop::Accessibility> make_atspi_accessibility(
    std::shared_ptr<AtspiOwner> owner, std::shared_ptr<X11Windows> windows) {
    return std::make_shared<AtspiAccessibility>(std::move(owner), std::move(windows));
}

}  // namespace velnara::desktop::x11
