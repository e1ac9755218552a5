#include "capture/desktop/x11/x11_windows.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <thread>

#include "platform/utf16.hpp"
#include "platform/x11/x11_keymap.hpp"

namespace velnara::desktop::x11 {
namespace {

// The process handle is the process id itself: /proc needs nothing kept open.
constexpr desktop::ProcessHandle process_handle_tag = 1ull << 32;

bool window_exists(Display* display, Window window) {
    XWindowAttributes attributes;
    return window != None && XGetWindowAttributes(display, window, &attributes) != 0;
}

bool has_wm_state(Display* display, Window window) {
    return read_property(display, window, atom(display, "WM_STATE")).has_value();
}

std::optional<Window> active_window(Display* display) {
    auto property = read_property(display, DefaultRootWindow(display),
                                  atom(display, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
    if (!property || property->items.empty() || property->items.front() == None) {
        return std::nullopt;
    }
    return static_cast<Window>(property->items.front());
}

// The server's answer first: `_NET_WM_PID` is a property any client can
// write on any window, so it names the process only where the server cannot.
desktop::ProcessId process_of(Display* display, Window window) {
    if (const desktop::ProcessId pid = server_process_of(display, window))
        return pid;
    if (auto pid = read_cardinal(display, window, "_NET_WM_PID"); pid && *pid != 0)
        return static_cast<desktop::ProcessId>(*pid);
    return 0;
}

std::vector<Window> children_of(Display* display, Window window) {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> out;
    if (XQueryTree(display, window, &root, &parent, &children, &count) != 0) {
        out.assign(children, children + count);  // bottom to top
        if (children)
            XFree(children);
    }
    return out;
}

std::optional<Window> parent_of(Display* display, Window window) {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0)
        return std::nullopt;
    if (children)
        XFree(children);
    return parent;
}

// Whether an executable's file name is a language's interpreter, whose
// process is whatever program it runs: python3.11, perl, node, java...
bool is_interpreter(std::string_view name) {
    static constexpr std::string_view interpreters[] = {
        "python",      "pypy", "perl",   "ruby",     "node", "nodejs", "gjs",
        "gjs-console", "lua",  "luajit", "tclsh",    "wish", "java",   "php",
        "guile",       "mono", "dotnet", "qmlscene", "qml"};
    // The name without its version: python3.11 -> python.
    const std::size_t end = name.find_first_of("0123456789.");
    if (end != std::string_view::npos &&
        name.substr(end).find_first_not_of("0123456789.") != std::string_view::npos) {
        return false;
    }
    const std::string_view stem = name.substr(0, end);
    for (std::string_view interpreter : interpreters)
        if (stem == interpreter)
            return true;
    return false;
}

// The class of the first application window of `process` (WM_CLASS, its
// class part, else its instance part); empty when it has none.
std::string window_class_of_process(Display* display, desktop::ProcessId process) {
    auto list = read_property(display, DefaultRootWindow(display),
                              atom(display, "_NET_CLIENT_LIST"), XA_WINDOW);
    if (!list)
        return {};
    for (auto item : list->items) {
        const auto window = static_cast<Window>(item);
        if (process_of(display, window) != process)
            continue;
        XClassHint hint{nullptr, nullptr};
        if (!XGetClassHint(display, window, &hint))
            continue;
        std::string name = hint.res_class && *hint.res_class ? hint.res_class
                           : hint.res_name                   ? hint.res_name
                                                             : "";
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);
        // A class is a name, never a path.
        if (!name.empty() && name.find('/') == std::string::npos)
            return name;
    }
    return {};
}

// The virtual keys the capture code sends, as key symbols.
std::optional<KeySym> keysym_of(std::uint16_t virtual_key) {
    if (virtual_key == desktop::virtual_key::control)
        return XK_Control_L;
    if (virtual_key >= 'A' && virtual_key <= 'Z')
        return XK_a + (virtual_key - 'A');
    if (virtual_key >= '0' && virtual_key <= '9')
        return XK_0 + (virtual_key - '0');
    return std::nullopt;
}

// The key that types `symbol` in the keyboard map as it is now (a layout can
// change at any time): see Keymap::keycode_for. 0 when no key has it, which
// XTest would reject.
KeyCode keycode_for(Display* display, KeySym symbol) {
    return platform::x11::Keymap::read(display).keycode_for(symbol);
}

// Releases modifier keys the user still holds (Alt of the shortcut, say), so
// that our Ctrl+C does not arrive as Ctrl+Alt+C; Control itself is ours.
void release_held_modifiers(Display* display, KeyCode keep) {
    char keys[32] = {};
    XQueryKeymap(display, keys);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map)
        return;
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
        const KeyCode code = map->modifiermap[i];
        if (code == 0 || code == keep)
            continue;
        if ((keys[code / 8] & (1 << (code % 8))) != 0)
            XTestFakeKeyEvent(display, code, False, 0);
    }
    XFreeModifiermap(map);
}

}  // namespace

X11Windows::X11Windows(std::shared_ptr<SharedDisplay> shared) : shared_(std::move(shared)) {}

desktop::WindowHandle X11Windows::get_foreground_window() {
    std::lock_guard lock(shared_->mutex);
    Display* display = shared_->display.get();
    auto window = active_window(display);
    // Without a window manager nothing is active, and no window is in front.
    if (!window || !window_exists(display, *window))
        return 0;
    return *window;
}

desktop::WindowThreadProcess X11Windows::get_window_thread_process_id(
    desktop::WindowHandle window) {
    std::lock_guard lock(shared_->mutex);
    Display* display = shared_->display.get();
    if (!window_exists(display, static_cast<Window>(window)))
        return {};
    const desktop::ProcessId pid = process_of(display, static_cast<Window>(window));
    if (pid == 0)
        return {};
    // X11 windows belong to a process, not to a thread: the process id stands
    // in for the thread, which only has to be non-zero for a live window.
    return desktop::WindowThreadProcess{pid, pid};
}

desktop::ProcessId X11Windows::get_window_owner_process_id(desktop::WindowHandle window) {
    std::lock_guard lock(shared_->mutex);
    Display* display = shared_->display.get();
    if (!window_exists(display, static_cast<Window>(window)))
        return 0;
    return server_process_of(display, static_cast<Window>(window));
}

desktop::ProcessId X11Windows::get_current_process_id() {
    return static_cast<desktop::ProcessId>(getpid());
}

desktop::Win32Result<desktop::Point> X11Windows::get_cursor_pos() {
    std::lock_guard lock(shared_->mutex);
    Display* display = shared_->display.get();
    Window root = None;
    Window child = None;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y,
                       &mask)) {
        return std::unexpected(desktop::win32_error::access_denied);
    }
    return desktop::Point{root_x, root_y};
}

desktop::WindowHandle X11Windows::window_from_point(desktop::Point point) {
    std::lock_guard lock(shared_->mutex);
    Display* display = shared_->display.get();
    const Window root = DefaultRootWindow(display);
    Window current = root;
    int x = point.x;
    int y = point.y;
    for (int depth = 0; depth < 64; ++depth) {
        Window child = None;
        int cx = 0, cy = 0;
        if (!XTranslateCoordinates(display, root, current, point.x, point.y, &cx, &cy, &child)) {
            break;
        }
        x = cx;
        y = cy;
        if (child == None)
            break;
        current = child;
    }
    (void)x;
    (void)y;
    return current == root ? 0 : current;
}

desktop::WindowHandle X11Windows::get_ancestor_root(desktop::WindowHandle window) {
    std::lock_guard lock(shared_->mutex);
    Display* display = shared_->display.get();
    const Window root = DefaultRootWindow(display);
    // A window manager puts each application window (the one carrying
    // WM_STATE) inside a frame of its own: the application window is the
    // top-level window the rest of the desktop names.
    Window current = static_cast<Window>(window);
    Window top = None;
    for (int depth = 0; depth < 64 && current != None && current != root; ++depth) {
        if (has_wm_state(display, current))
            return current;
        auto parent = parent_of(display, current);
        if (!parent)
            return 0;
        if (*parent == root)
            top = current;
        current = *parent;
    }
    if (top == None)
        return 0;
    const Window client = client_window_below(top);
    return client != None ? client : top;
}

Window X11Windows::client_window_below(Window top) {
    Display* display = shared_->display.get();
    std::deque<Window> queue{top};
    for (int examined = 0; !queue.empty() && examined < 256; ++examined) {
        const Window w = queue.front();
        queue.pop_front();
        if (has_wm_state(display, w))
            return w;
        for (Window child : children_of(display, w))
            queue.push_back(child);
    }
    return None;
}

std::u16string X11Windows::title_units(Window window) {
    Display* display = shared_->display.get();
    if (auto name = read_property(display, window, atom(display, "_NET_WM_NAME"),
                                  atom(display, "UTF8_STRING"))) {
        return platform::utf8_to_utf16(std::string(name->bytes.begin(), name->bytes.end()));
    }
    // WM_NAME is Latin-1 by the ICCCM when its type is STRING.
    if (auto name = read_property(display, window, XA_WM_NAME, XA_STRING)) {
        return std::u16string(name->bytes.begin(), name->bytes.end());
    }
    return {};
}

std::int32_t X11Windows::get_window_text_length(desktop::WindowHandle window) {
    std::lock_guard lock(shared_->mutex);
    return static_cast<std::int32_t>(title_units(static_cast<Window>(window)).size());
}

std::u16string X11Windows::get_window_text(desktop::WindowHandle window,
                                           std::int32_t buffer_units) {
    if (buffer_units <= 0)
        return {};
    std::lock_guard lock(shared_->mutex);
    std::u16string units = title_units(static_cast<Window>(window));
    if (units.size() > static_cast<std::size_t>(buffer_units - 1))
        units.resize(buffer_units - 1);
    return units;
}

bool X11Windows::is_window_visible(desktop::WindowHandle window) {
    std::lock_guard lock(shared_->mutex);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(shared_->display.get(), static_cast<Window>(window), &attributes)) {
        return false;
    }
    return attributes.map_state == IsViewable;
}

desktop::Win32Result<desktop::Rect> X11Windows::get_window_rect(desktop::WindowHandle window) {
    std::lock_guard lock(shared_->mutex);
    Display* display = shared_->display.get();
    XWindowAttributes attributes;
    if (window == 0 || !XGetWindowAttributes(display, static_cast<Window>(window), &attributes)) {
        return std::unexpected(desktop::win32_error::invalid_window_handle);
    }
    int x = 0, y = 0;
    Window child = None;
    if (!XTranslateCoordinates(display, static_cast<Window>(window), DefaultRootWindow(display), 0,
                               0, &x, &y, &child)) {
        return std::unexpected(desktop::win32_error::invalid_window_handle);
    }
    return desktop::Rect{x, y, x + attributes.width, y + attributes.height};
}

std::vector<std::u16string> X11Windows::get_class_names(desktop::WindowHandle window) {
    std::lock_guard lock(shared_->mutex);
    XClassHint hint{nullptr, nullptr};
    std::vector<std::u16string> out;
    if (window == 0 || !XGetClassHint(shared_->display.get(), static_cast<Window>(window), &hint))
        return out;
    for (const char* name : {hint.res_name, hint.res_class}) {
        if (name && *name)
            out.push_back(platform::utf8_to_utf16(name));
    }
    if (hint.res_name)
        XFree(hint.res_name);
    if (hint.res_class)
        XFree(hint.res_class);
    return out;
}

desktop::Win32Result<void> X11Windows::enum_windows(
    const std::function<bool(desktop::WindowHandle)>& callback) {
    std::vector<Window> windows;
    {
        std::lock_guard lock(shared_->mutex);
        Display* display = shared_->display.get();
        const Window root = DefaultRootWindow(display);
        if (auto list = read_property(display, root, atom(display, "_NET_CLIENT_LIST_STACKING"),
                                      XA_WINDOW)) {
            windows.assign(list->items.begin(), list->items.end());
        } else {
            windows = children_of(display, root);
        }
    }
    // Both lists run bottom to top; the callers expect the topmost first. The
    // callback runs without the lock, since it calls back into this object.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        if (!callback(*it))
            break;
    }
    return {};
}

bool X11Windows::set_foreground_window(desktop::WindowHandle window) {
    {
        std::lock_guard lock(shared_->mutex);
        Display* display = shared_->display.get();
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = static_cast<Window>(window);
        event.xclient.message_type = atom(display, "_NET_ACTIVE_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // a pager's request: window managers honour it
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, DefaultRootWindow(display), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(display, False);
        if (active_window(display) == static_cast<Window>(window))
            return true;
    }
    // The window manager answers asynchronously; a moment is enough.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(shared_->mutex);
        if (active_window(shared_->display.get()) == static_cast<Window>(window))
            return true;
    }
    return false;
}

// Our own windows belong to the toolkit's thread; the capture threads own none.
desktop::WindowHandle X11Windows::get_active_window() {
    return 0;
}

desktop::WindowHandle X11Windows::get_desktop_window() {
    std::lock_guard lock(shared_->mutex);
    return DefaultRootWindow(shared_->display.get());
}

desktop::Win32Result<desktop::ProcessHandle> X11Windows::open_process(desktop::ProcessId process_id,
                                                                      desktop::ProcessAccess) {
    if (process_id == 0)
        return std::unexpected(desktop::win32_error::invalid_parameter);
    if (kill(static_cast<pid_t>(process_id), 0) != 0 && errno != EPERM) {
        return std::unexpected(desktop::win32_error::invalid_parameter);
    }
    return process_handle_tag | process_id;
}

desktop::Win32Result<std::u16string> X11Windows::query_full_process_image_name(
    desktop::ProcessHandle process, std::uint32_t buffer_units) {
    if ((process & process_handle_tag) == 0)
        return std::unexpected(desktop::win32_error::invalid_handle);
    const std::string link = "/proc/" + std::to_string(process & 0xFFFF'FFFFu) + "/exe";
    std::string target(4096, '\0');
    const ssize_t length = readlink(link.c_str(), target.data(), target.size());
    if (length <= 0) {
        // Another user's process: its executable is not ours to read.
        if (errno == EACCES || errno == EPERM)
            return std::unexpected(desktop::win32_error::access_denied);
        return std::unexpected(desktop::win32_error::invalid_parameter);
    }
    target.resize(static_cast<std::size_t>(length));
    // An interpreter's process is named by the program it runs, as its
    // windows' class says: a deny-list entry and the running applications
    // then name that program, not every program of the same language.
    const std::size_t slash = target.rfind('/');
    if (is_interpreter(
            std::string_view(target).substr(slash == std::string::npos ? 0 : slash + 1))) {
        std::string name;
        {
            std::lock_guard lock(shared_->mutex);
            name = window_class_of_process(shared_->display.get(),
                                           static_cast<desktop::ProcessId>(process & 0xFFFF'FFFFu));
        }
        if (!name.empty())
            target = target.substr(0, slash + 1) + name;
    }
    std::u16string units = platform::utf8_to_utf16(target);
    if (buffer_units == 0 || units.size() > buffer_units - 1) {
        return std::unexpected(desktop::Win32Error{122});  // ERROR_INSUFFICIENT_BUFFER
    }
    return units;
}

// Nothing was opened for a process handle.
desktop::Win32Result<void> X11Windows::close_handle(desktop::ProcessHandle) {
    return {};
}

std::uint32_t X11Windows::get_double_click_time() {
    std::lock_guard lock(shared_->mutex);
    return read_double_click_settings(shared_->display.get()).time_ms;
}

std::int32_t X11Windows::get_system_metrics(desktop::SystemMetric) {
    std::lock_guard lock(shared_->mutex);
    // The desktop's metric is the rectangle's width and height; the toolkit
    // setting is the distance either way, half of that.
    return 2 * read_double_click_settings(shared_->display.get()).distance;
}

std::optional<FrameExtents> X11Windows::get_frame_extents(desktop::WindowHandle window) {
    std::lock_guard lock(shared_->mutex);
    if (window == 0)
        return std::nullopt;
    return read_frame_extents(shared_->display.get(), static_cast<Window>(window));
}

std::optional<FrameExtents> read_frame_extents(Display* display, Window window) {
    // Four items are asked for, never more, whatever the property holds.
    constexpr long wanted = 4;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, atom(display, "_GTK_FRAME_EXTENTS"), 0, wanted, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) != Success) {
        return std::nullopt;
    }
    std::optional<FrameExtents> out;
    if (data && type == XA_CARDINAL && format == 32 && count == wanted && after == 0) {
        // Xlib widens 32-bit items to long.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        constexpr unsigned long most = std::numeric_limits<int>::max();
        if (std::all_of(items, items + wanted, [](unsigned long v) { return v <= most; })) {
            out = FrameExtents{static_cast<int>(items[0]), static_cast<int>(items[1]),
                               static_cast<int>(items[2]), static_cast<int>(items[3])};
        }
    }
    if (data)
        XFree(data);
    return out;
}

DoubleClickSettings read_double_click_settings(Display* display) {
    DoubleClickSettings settings;
    const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(display));
    const Window owner = XGetSelectionOwner(display, atom(display, selection.c_str()));
    if (owner == None)
        return settings;
    const Atom name = atom(display, "_XSETTINGS_SETTINGS");
    auto property = read_property(display, owner, name, name);
    if (!property || property->format != 8 || property->bytes.size() < 12)
        return settings;
    const std::vector<unsigned char>& b = property->bytes;
    const bool big_endian = b[0] != 0;  // MSBFirst
    const auto u32 = [&](std::size_t at) -> std::uint32_t {
        if (at + 4 > b.size())
            return 0;
        return big_endian ? (std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
                             std::uint32_t{b[at + 2]} << 8 | b[at + 3])
                          : (std::uint32_t{b[at + 3]} << 24 | std::uint32_t{b[at + 2]} << 16 |
                             std::uint32_t{b[at + 1]} << 8 | b[at]);
    };
    const auto u16 = [&](std::size_t at) -> std::uint32_t {
        if (at + 2 > b.size())
            return 0;
        return big_endian ? (std::uint32_t{b[at]} << 8 | b[at + 1])
                          : (std::uint32_t{b[at + 1]} << 8 | b[at]);
    };
    const auto pad4 = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
    const std::uint32_t count = u32(8);
    std::size_t at = 12;
    for (std::uint32_t i = 0; i < count && at + 4 <= b.size(); ++i) {
        const unsigned type = b[at];
        const std::size_t name_length = u16(at + 2);
        if (at + 4 + name_length > b.size())
            break;
        const std::string key(b.begin() + static_cast<long>(at + 4),
                              b.begin() + static_cast<long>(at + 4 + name_length));
        at += 4 + pad4(name_length) + 4;  // header, name, last-change serial
        if (type == 0) {                  // integer
            const auto value = static_cast<std::int32_t>(u32(at));
            if (key == "Net/DoubleClickTime" && value > 0)
                settings.time_ms = value;
            if (key == "Net/DoubleClickDistance" && value > 0)
                settings.distance = value;
            at += 4;
        } else if (type == 1) {  // string
            at += 4 + pad4(u32(at));
        } else if (type == 2) {  // colour
            at += 8;
        } else {
            break;
        }
    }
    return settings;
}

X11Keyboard::X11Keyboard(std::shared_ptr<SharedDisplay> shared) : shared_(std::move(shared)) {}

X11Keyboard::~X11Keyboard() {
    std::lock_guard lock(shared_->mutex);
    if (clock_window_ != None) {
        XDestroyWindow(shared_->display.get(), clock_window_);
        XFlush(shared_->display.get());
    }
}

// The standard way to learn the server's time: a property change on a window
// of ours is stamped with it. The server handles requests in order, so the
// time is no earlier than that of every key sent before.
desktop::ServerTime X11Keyboard::server_time() {
    std::lock_guard lock(shared_->mutex);
    Display* display = shared_->display.get();
    if (clock_window_ == None) {
        clock_window_ =
            XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display, clock_window_, PropertyChangeMask);
    }
    const Atom property = atom(display, "VELNARA_SERVER_TIME");
    XChangeProperty(display, clock_window_, property, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    // The round trip brings the change's event in with it.
    XSync(display, False);
    XEvent event;
    desktop::ServerTime time = 0;
    while (XCheckTypedWindowEvent(display, clock_window_, PropertyNotify, &event)) {
        if (event.xproperty.atom == property)
            time = static_cast<desktop::ServerTime>(event.xproperty.time);
    }
    return time;
}

// A character's key is the key its letter or digit is on in the layout in
// use; -1 when no key types it.
std::int16_t X11Keyboard::vk_key_scan(char16_t character) {
    std::int16_t scan = -1;
    if (character >= u'a' && character <= u'z')
        scan = static_cast<std::int16_t>(character - 32);
    else if (character >= u'A' && character <= u'Z')
        scan = static_cast<std::int16_t>(0x100 | character);  // with Shift
    else if (character >= u'0' && character <= u'9')
        scan = static_cast<std::int16_t>(character);
    if (scan == -1)
        return -1;
    const auto symbol = keysym_of(static_cast<std::uint16_t>(scan & 0xFF));
    std::lock_guard lock(shared_->mutex);
    if (!symbol || keycode_for(shared_->display.get(), *symbol) == 0)
        return -1;
    return scan;
}

// XTest presses keys; it has no way to type a character no key carries.
bool X11Keyboard::accepts_unicode_input() {
    return false;
}

desktop::Win32Result<void> X11Keyboard::send_input(const desktop::KeyInput& input) {
    // XTest types keys, not characters: a character with no key in the layout
    // would need a key remapped for it, which is more than a copy or paste needs.
    if (input.unicode)
        return std::unexpected(desktop::win32_error::invalid_parameter);
    auto symbol = keysym_of(input.virtual_key);
    if (!symbol)
        return std::unexpected(desktop::win32_error::invalid_parameter);
    std::lock_guard lock(shared_->mutex);
    Display* display = shared_->display.get();
    const KeyCode code = keycode_for(display, *symbol);
    if (code == 0)
        return std::unexpected(desktop::win32_error::invalid_parameter);
    if (!input.key_up) {
        release_held_modifiers(display,
                               *symbol == XK_Control_L ? code : keycode_for(display, XK_Control_L));
    }
    if (!XTestFakeKeyEvent(display, code, input.key_up ? False : True, 0)) {
        return std::unexpected(desktop::win32_error::access_denied);
    }
    XSync(display, False);
    return {};
}

}  // namespace velnara::desktop::x11
