#include "host/gtk/desktop/x11_shortcut.hpp"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread_name.hpp"
#include "platform/x11/x11_errors.hpp"
#include "platform/x11/x11_keymap.hpp"
#include "shortcut/shortcut_text.hpp"

namespace velnara::host::gtk {
namespace {

constexpr auto release_poll_interval = std::chrono::milliseconds(50);
constexpr const char* release_thread_name = "velnara-shortcut-release";

std::unexpected<DesktopError> fail(std::string message) {
    return std::unexpected(DesktopError{std::move(message)});
}

// ---- key names to keysyms ----

constexpr std::pair<std::string_view, KeySym> named_keysyms[] = {
    {"Space", XK_space},
    {"Enter", XK_Return},
    {"Tab", XK_Tab},
    {"Escape", XK_Escape},
    {"Backspace", XK_BackSpace},
    {"Delete", XK_Delete},
    {"Insert", XK_Insert},
    {"Home", XK_Home},
    {"End", XK_End},
    {"PageUp", XK_Prior},
    {"PageDown", XK_Next},
    {"ArrowUp", XK_Up},
    {"ArrowDown", XK_Down},
    {"ArrowLeft", XK_Left},
    {"ArrowRight", XK_Right},
    {"Backquote", XK_grave},
    {"Minus", XK_minus},
    {"Equal", XK_equal},
    {"BracketLeft", XK_bracketleft},
    {"BracketRight", XK_bracketright},
    {"Backslash", XK_backslash},
    {"Semicolon", XK_semicolon},
    {"Quote", XK_apostrophe},
    {"Comma", XK_comma},
    {"Period", XK_period},
    {"Slash", XK_slash},
    {"CapsLock", XK_Caps_Lock},
    {"NumLock", XK_Num_Lock},
    {"ScrollLock", XK_Scroll_Lock},
    {"PrintScreen", XK_Print},
    {"Pause", XK_Pause},
    {"ContextMenu", XK_Menu},
    {"NumpadAdd", XK_KP_Add},
    {"NumpadDecimal", XK_KP_Decimal},
    {"NumpadDivide", XK_KP_Divide},
    {"NumpadEnter", XK_KP_Enter},
    {"NumpadEqual", XK_KP_Equal},
    {"NumpadMultiply", XK_KP_Multiply},
    {"NumpadSubtract", XK_KP_Subtract},
    {"AudioVolumeDown", XF86XK_AudioLowerVolume},
    {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
    {"AudioVolumeMute", XF86XK_AudioMute},
    {"MediaPlayPause", XF86XK_AudioPlay},
    {"MediaStop", XF86XK_AudioStop},
    {"MediaTrackNext", XF86XK_AudioNext},
    {"MediaTrackPrevious", XF86XK_AudioPrev},
};

// The keysym of a key code name as the shortcut parse gives it. Key codes
// name positions on a US layout; the keysym of that position is what the
// keymap is asked for.
std::optional<KeySym> keysym_of(std::string_view code) {
    if (code.size() == 4 && code.starts_with("Key"))
        return XK_a + (code[3] - 'A');
    if (code.size() == 6 && code.starts_with("Digit"))
        return XK_0 + (code[5] - '0');
    if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9')
        return XK_KP_0 + (code[6] - '0');
    if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
        const int n = std::stoi(std::string(code.substr(1)));
        return XK_F1 + (n - 1);
    }
    for (const auto& [name, keysym] : named_keysyms)
        if (name == code)
            return keysym;
    return std::nullopt;
}

using platform::x11::DisplayPtr;

// Sends everything and waits for the server: the grab errors stay ours (a
// grab another client holds fails with BadAccess), whatever handler the
// process has.
void flush_and_forget_errors(Display* display) {
    (void)platform::x11::sync_errors(display, platform::x11::next_serial(display));
}

// The connection the release threads query the keyboard on, one at a time.
struct KeyStateQuery {
    std::mutex mutex;  // guards display
    DisplayPtr display;

    bool key_down(KeyCode keycode) {
        std::array<char, 32> keys{};
        {
            std::lock_guard lock(mutex);
            XQueryKeymap(display.get(), keys.data());
        }
        return (static_cast<unsigned char>(keys[keycode / 8]) >> (keycode % 8)) & 1;
    }
};

// One registered combination's press episodes.
struct Episode {
    KeyHandler handler;
    std::atomic<bool> held{false};  // between the press and the reported release
};

struct GrabKey {
    KeyCode keycode = 0;
    unsigned modifiers = 0;
    auto operator<=>(const GrabKey&) const = default;
};

struct Registration {
    std::string text;
    shortcut::Shortcut keys;  // as parsed: its key symbol follows the layout
    std::shared_ptr<Episode> episode;
    std::vector<unsigned> locks;  // the lock states grabbed; none while no key is held
};

struct ReleaseWorker {
    std::shared_ptr<Episode> episode;
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
};

struct XEventSource {
    GSource base;
    X11Shortcuts::Impl* impl;
};

}  // namespace

struct X11Shortcuts::Impl : std::enable_shared_from_this<X11Shortcuts::Impl> {
    Post post;
    DisplayPtr events;  // grabs and their key events; main thread only
    std::shared_ptr<KeyStateQuery> query;
    Window root = 0;
    GSource* source = nullptr;
    bool detectable = false;
    int xkb_event_base = -1;      // the keyboard extension's events; -1 without it
    bool keymap_changed = false;  // an announcement read, the keys not yet moved
    unsigned alt_mask = Mod1Mask;
    unsigned super_mask = Mod4Mask;
    unsigned num_lock_mask = Mod2Mask;
    std::map<GrabKey, Registration> registrations;  // main thread only
    std::vector<ReleaseWorker> workers;             // main thread only

    ~Impl() {
        release_all();
        for (ReleaseWorker& worker : workers) {
            if (worker.thread.joinable())
                worker.thread.join();
        }
        if (source) {
            g_source_destroy(source);
            g_source_unref(source);
        }
    }

    void read_modifier_masks() {
        XModifierKeymap* map = XGetModifierMapping(events.get());
        if (!map)
            return;
        const platform::x11::Keymap keymap = platform::x11::Keymap::read(events.get());
        std::optional<unsigned> alt, super, num_lock;
        // Shift, Lock and Control (0-2) are fixed; Mod1-Mod5 depend on the keymap.
        for (int index = 3; index < 8; ++index) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                const KeyCode keycode = map->modifiermap[index * map->max_keypermod + k];
                if (keycode == 0)
                    continue;
                const KeySym keysym = keymap.base_keysym(keycode);
                const unsigned mask = 1u << index;
                if ((keysym == XK_Alt_L || keysym == XK_Alt_R) && !alt)
                    alt = mask;
                if ((keysym == XK_Super_L || keysym == XK_Super_R) && !super)
                    super = mask;
                if (keysym == XK_Num_Lock && !num_lock)
                    num_lock = mask;
            }
        }
        XFreeModifiermap(map);
        if (alt)
            alt_mask = *alt;
        if (super)
            super_mask = *super;
        if (num_lock)
            num_lock_mask = *num_lock;
    }

    // Every Caps Lock / Num Lock state the combination must be grabbed in.
    std::vector<unsigned> lock_states() const {
        std::vector<unsigned> states{0u, unsigned(LockMask)};
        if (num_lock_mask != LockMask && num_lock_mask != 0) {
            states.push_back(num_lock_mask);
            states.push_back(num_lock_mask | LockMask);
        }
        return states;
    }

    unsigned ignored_masks() const { return LockMask | num_lock_mask; }

    static std::expected<shortcut::Shortcut, DesktopError> parse(std::string_view text) {
        auto parsed = shortcut::parse_shortcut(text);
        if (!parsed) {
            return fail("cannot parse the shortcut \"" + std::string(text) +
                        "\": " + std::string(shortcut::describe(parsed.error())));
        }
        return *parsed;
    }

    // The keycode and modifier masks of `keys` in the keyboard map as it is now.
    std::expected<GrabKey, DesktopError> grab_key_of(const shortcut::Shortcut& keys,
                                                     const platform::x11::Keymap& keymap) const {
        const std::optional<KeySym> keysym = keysym_of(keys.key);
        const KeyCode keycode = keysym ? keymap.keycode_for(*keysym) : 0;
        if (keycode == 0)
            return fail("the key " + keys.key + " has no keycode on this display");
        GrabKey key{keycode, 0};
        if (keys.has(shortcut::ModifierCtrl))
            key.modifiers |= ControlMask;
        if (keys.has(shortcut::ModifierShift))
            key.modifiers |= ShiftMask;
        if (keys.has(shortcut::ModifierAlt))
            key.modifiers |= alt_mask;
        if (keys.has(shortcut::ModifierSuper))
            key.modifiers |= super_mask;
        return key;
    }

    void ungrab(const GrabKey& key, const std::vector<unsigned>& locks) {
        for (unsigned lock : locks)
            XUngrabKey(events.get(), key.keycode, key.modifiers | lock, root);
    }

    // Grabs `key` in every lock state; on failure none is left held.
    std::expected<void, int> grab(const GrabKey& key) {
        Display* display = events.get();
        const std::vector<unsigned> locks = lock_states();
        const unsigned long first = platform::x11::next_serial(display);
        for (unsigned lock : locks) {
            XGrabKey(display, key.keycode, key.modifiers | lock, root, False, GrabModeAsync,
                     GrabModeAsync);
        }
        const auto failed = platform::x11::sync_errors(display, first);
        if (!failed)
            return {};
        // Some lock states may have been granted: give them back.
        ungrab(key, locks);
        flush_and_forget_errors(display);
        return std::unexpected(failed->error_code);
    }

    std::expected<void, DesktopError> register_shortcut(std::string_view text, KeyHandler handler) {
        auto keys = parse(text);
        if (!keys)
            return std::unexpected(keys.error());
        auto key = grab_key_of(*keys, platform::x11::Keymap::read(events.get()));
        if (!key)
            return std::unexpected(key.error());
        if (registrations.contains(*key) || find(*keys) != registrations.end())
            return fail("the keys of \"" + std::string(text) + "\" are registered already");
        if (auto grabbed = grab(*key); !grabbed) {
            if (grabbed.error() == BadAccess)
                return fail("\"" + std::string(text) + "\" is held by another application");
            return fail("\"" + std::string(text) + "\" cannot be grabbed (X error " +
                        std::to_string(grabbed.error()) + ")");
        }
        auto episode = std::make_shared<Episode>();
        episode->handler = std::move(handler);
        registrations.emplace(
            *key, Registration{std::string(text), *keys, std::move(episode), lock_states()});
        return {};
    }

    std::map<GrabKey, Registration>::iterator find(const shortcut::Shortcut& keys) {
        return std::find_if(registrations.begin(), registrations.end(),
                            [&](const auto& entry) { return entry.second.keys == keys; });
    }

    // Goes by the keys the text names, wherever the layout has put them.
    std::expected<void, DesktopError> unregister_shortcut(std::string_view text) {
        auto keys = parse(text);
        if (!keys)
            return std::unexpected(keys.error());
        auto it = find(*keys);
        if (it == registrations.end())
            return fail("the keys of \"" + std::string(text) + "\" are not registered");
        ungrab(it->first, it->second.locks);
        flush_and_forget_errors(events.get());
        const std::shared_ptr<Episode> episode = it->second.episode;
        episode->held = false;
        registrations.erase(it);
        stop_workers([&](const Episode& e) { return &e == episode.get(); });
        return {};
    }

    // The keyboard map or the active layout changed: each shortcut moves to
    // the key that now types its key symbol (after a switch to a layout
    // with Y and Z swapped, Ctrl+Alt+Z is still the key that types Z). A
    // shortcut whose symbol no key types now, or whose new key another
    // application holds, keeps the key it had.
    void follow_keymap() {
        read_modifier_masks();
        const std::vector<unsigned> locks = lock_states();
        const platform::x11::Keymap keymap = platform::x11::Keymap::read(events.get());
        std::map<GrabKey, Registration> moved;
        for (auto& [old_key, registration] : registrations) {
            const auto key = grab_key_of(registration.keys, keymap);
            GrabKey at = old_key;
            const bool unchanged = key && *key == old_key && registration.locks == locks;
            if (key && !unchanged && !moved.contains(*key)) {
                if (*key == old_key) {
                    // Only the lock states differ: a grab of ours in a state
                    // held already would be replaced, so the old ones go first.
                    ungrab(old_key, registration.locks);
                    registration.locks.clear();
                }
                if (grab(*key)) {
                    ungrab(old_key, registration.locks);
                    registration.locks = locks;
                    at = *key;
                }
            }
            if (!moved.contains(at)) {
                moved.emplace(at, std::move(registration));
            } else {
                // Another shortcut moved onto this one's key and holds its
                // grab now (a grab of the same keys is one grab).
                registration.episode->held = false;
            }
        }
        flush_and_forget_errors(events.get());
        registrations = std::move(moved);
    }

    void release_all() {
        if (!events)
            return;
        for (const auto& [key, registration] : registrations)
            ungrab(key, registration.locks);
        flush_and_forget_errors(events.get());
        registrations.clear();
        stop_workers([](const Episode&) { return true; });
    }

    template <class Match>
    void stop_workers(Match match) {
        for (ReleaseWorker& worker : workers)
            if (match(*worker.episode))
                worker.thread.request_stop();
    }

    void reap_workers() {
        std::erase_if(workers, [](ReleaseWorker& worker) {
            if (!worker.finished->load())
                return false;
            worker.thread.join();  // it has returned from its body already
            return true;
        });
    }

    // ---- events ----

    void drain_events() {
        Display* display = events.get();
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyRelease) {
                // Without detectable auto-repeat a held key sends a release
                // and a press with the same time: that pair is no new press.
                if (!detectable && XEventsQueued(display, QueuedAfterReading) > 0) {
                    XEvent next;
                    XPeekEvent(display, &next);
                    if (next.type == KeyPress && next.xkey.keycode == event.xkey.keycode &&
                        next.xkey.time == event.xkey.time) {
                        XNextEvent(display, &next);
                    }
                }
                continue;  // releases are found by the release threads
            }
            if (event.type == KeyPress)
                on_key_press(event.xkey);
            else if (announces_keymap_change(event))
                keymap_changed = true;
        }
        // One move for every announcement read together (a layout change
        // sends several).
        if (keymap_changed) {
            keymap_changed = false;
            follow_keymap();
        }
    }

    bool announces_keymap_change(XEvent& event) const {
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            return event.xmapping.request != MappingPointer;
        }
        if (xkb_event_base < 0 || event.type != xkb_event_base)
            return false;
        const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
        switch (xkb.any.xkb_type) {
            case XkbNewKeyboardNotify:
            case XkbMapNotify:
                return true;
            case XkbStateNotify:
                return (xkb.state.changed & XkbGroupStateMask) != 0;
            default:
                return false;
        }
    }

    void on_key_press(const XKeyEvent& press) {
        const GrabKey key{static_cast<KeyCode>(press.keycode),
                          press.state & 0xFFu & ~ignored_masks()};
        auto it = registrations.find(key);
        if (it == registrations.end())
            return;
        std::shared_ptr<Episode> episode = it->second.episode;
        // A repeat of a held key belongs to the episode already running.
        if (episode->held.exchange(true))
            return;
        // The release thread starts after the press handler, so the handler
        // always sees the press before the release.
        post([weak = weak_from_this(), key, episode] {
            auto self = weak.lock();
            if (!self)
                return;
            auto current = self->registrations.find(key);
            if (current == self->registrations.end() || current->second.episode != episode) {
                episode->held = false;
                return;
            }
            episode->handler(KeyState::Pressed);
            self->start_release_worker(key, episode);
        });
    }

    void start_release_worker(const GrabKey& key, std::shared_ptr<Episode> episode) {
        reap_workers();
        auto finished = std::make_shared<std::atomic<bool>>(false);
        try {
            std::jthread thread(
                [query = query, keycode = key.keycode, episode, finished](std::stop_token stop) {
                    wait_for_release(stop, *query, keycode, *episode);
                    finished->store(true);
                });
            workers.push_back(ReleaseWorker{episode, std::move(finished), std::move(thread)});
        } catch (const std::system_error&) {
            // No thread, no release report: the next press starts afresh.
            episode->held = false;
        }
    }

    static void wait_for_release(std::stop_token stop, KeyStateQuery& query, KeyCode keycode,
                                 Episode& episode) {
        platform::ThreadNameScope name(release_thread_name);
        std::mutex mutex;
        std::condition_variable_any wake;
        while (true) {
            {
                std::unique_lock lock(mutex);
                if (wake.wait_for(lock, stop, release_poll_interval, [] { return false; }))
                    break;
            }
            if (stop.stop_requested())
                break;
            if (query.key_down(keycode))
                continue;
            episode.held = false;
            try {
                episode.handler(KeyState::Released);
            } catch (...) {
                // A handler's failure ends its episode, never the process.
            }
            return;
        }
        episode.held = false;
    }
};

namespace {

gboolean source_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    auto* self = reinterpret_cast<XEventSource*>(source);
    return XPending(self->impl->events.get()) > 0;
}

gboolean source_check(GSource* source) {
    auto* self = reinterpret_cast<XEventSource*>(source);
    return XPending(self->impl->events.get()) > 0;
}

gboolean source_dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* self = reinterpret_cast<XEventSource*>(source);
    try {
        self->impl->drain_events();
    } catch (...) {
        // Nothing may unwind into the main loop.
    }
    return G_SOURCE_CONTINUE;
}

GSourceFuncs x_event_source_funcs = {source_prepare, source_check, source_dispatch,
                                     nullptr,        {},           {}};

}  // namespace

std::expected<X11Shortcuts, DesktopError> X11Shortcuts::open(const std::string& display_name,
                                                             Post post, GMainContext* context) {
    auto impl = std::make_shared<Impl>();
    impl->post = std::move(post);
    impl->events = platform::x11::open_display(display_name.c_str());
    if (!impl->events)
        return fail("cannot connect to the X display");
    auto query = std::make_shared<KeyStateQuery>();
    query->display = platform::x11::open_display(display_name.c_str());
    if (!query->display)
        return fail("cannot connect to the X display");
    impl->query = std::move(query);
    impl->root = DefaultRootWindow(impl->events.get());

    Bool supported = False;
    impl->detectable =
        XkbSetDetectableAutoRepeat(impl->events.get(), True, &supported) && supported;
    impl->read_modifier_masks();
    // A new keyboard map, a new layout or a switch between layouts moves
    // the keys of the shortcuts (core MappingNotify comes unasked).
    int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(impl->events.get(), &opcode, &impl->xkb_event_base, &error_base, &major,
                          &minor)) {
        constexpr unsigned long map_events = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(impl->events.get(), XkbUseCoreKbd, map_events, map_events);
        XkbSelectEventDetails(impl->events.get(), XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask,
                              XkbGroupStateMask);
    } else {
        impl->xkb_event_base = -1;
    }

    GSource* source = g_source_new(&x_event_source_funcs, sizeof(XEventSource));
    reinterpret_cast<XEventSource*>(source)->impl = impl.get();
    g_source_set_name(source, "velnara X11 shortcuts");
    g_source_add_unix_fd(source, ConnectionNumber(impl->events.get()), G_IO_IN);
    g_source_attach(source, context);
    impl->source = source;
    return X11Shortcuts(std::move(impl));
}

X11Shortcuts::X11Shortcuts(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Shortcuts::X11Shortcuts(X11Shortcuts&&) noexcept = default;
X11Shortcuts& X11Shortcuts::operator=(X11Shortcuts&&) noexcept = default;
X11Shortcuts::~X11Shortcuts() = default;

std::expected<void, DesktopError> X11Shortcuts::register_shortcut(std::string_view text,
                                                                  KeyHandler handler) {
    return impl_->register_shortcut(text, std::move(handler));
}

std::expected<void, DesktopError> X11Shortcuts::unregister_shortcut(std::string_view text) {
    return impl_->unregister_shortcut(text);
}

void X11Shortcuts::release_all() {
    impl_->release_all();
}

bool X11Shortcuts::detectable_auto_repeat() const {
    return impl_->detectable;
}

}  // namespace velnara::host::gtk
