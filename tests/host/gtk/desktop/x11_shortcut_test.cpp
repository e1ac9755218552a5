// Global shortcuts on a real X server (Xvfb), pressed with xdotool, with a
// second X client standing in for another application that holds keys.

// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
// clang-format on

#include "host/gtk/desktop/x11_shortcut.hpp"

#include <mutex>
#include <thread>

#include "main_loop_support.hpp"
#include "platform/thread_name.hpp"
#include "platform/x11/x11_errors.hpp"

namespace velnara::host::gtk {
namespace {

using namespace std::chrono_literals;
using testing::run_for;
using testing::run_process;
using testing::run_until;

struct Seen {
    KeyState state;
    bool on_main_thread;
    std::string thread_name;
};

// Records every handler call with the thread it came on.
class Recorder {
  public:
    KeyHandler handler() {
        return [this](KeyState state) {
            std::lock_guard lock(mutex_);
            seen_.push_back(Seen{state, std::this_thread::get_id() == main_,
                                 platform::current_thread_name().value_or("")});
        };
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t count() const { return seen().size(); }

  private:
    std::thread::id main_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// Another X client: grabs keys on the root window as another application would.
class OtherClient {
  public:
    // Grabs Ctrl+Alt+<keysym> in the given lock states; true when the server
    // granted every one.
    bool grab(KeySym keysym, std::vector<unsigned> lock_states) {
        const KeyCode keycode = XKeysymToKeycode(display_.get(), keysym);
        const unsigned long first = platform::x11::next_serial(display_.get());
        for (unsigned lock : lock_states)
            XGrabKey(display_.get(), keycode, ControlMask | Mod1Mask | lock,
                     DefaultRootWindow(display_.get()), False, GrabModeAsync, GrabModeAsync);
        return !platform::x11::sync_errors(display_.get(), first);
    }
    void ungrab_all() {
        XUngrabKey(display_.get(), AnyKey, AnyModifier, DefaultRootWindow(display_.get()));
        XSync(display_.get(), False);
    }
    bool opened() const { return display_ != nullptr; }
    // Ctrl+Alt and the key `keycode`, pressed and released through XTest.
    void tap_ctrl_alt(KeyCode keycode) {
        Display* d = display_.get();
        const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), alt = XKeysymToKeycode(d, XK_Alt_L);
        for (KeyCode key : {ctrl, alt, keycode})
            XTestFakeKeyEvent(d, key, True, 0);
        for (KeyCode key : {keycode, alt, ctrl})
            XTestFakeKeyEvent(d, key, False, 0);
        XSync(d, False);
    }
    void lock_group(unsigned group) {
        XkbLockGroup(display_.get(), XkbUseCoreKbd, group);
        XSync(display_.get(), False);
    }
    bool num_lock_on() {
        unsigned state = 0;
        XkbGetIndicatorState(display_.get(), XkbUseCoreKbd, &state);
        return (state & 2u) != 0;  // the second indicator is Num Lock in the default keymap
    }

  private:
    platform::x11::DisplayPtr display_ = platform::x11::open_display();
};

const std::vector<unsigned> all_lock_states{0, LockMask, Mod2Mask, LockMask | Mod2Mask};

class X11ShortcutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = X11Shortcuts::open("", testing::main_loop_post());
        ASSERT_TRUE(opened) << opened.error().message;
        shortcuts.emplace(std::move(*opened));
        ASSERT_TRUE(other.opened());
    }

    std::optional<X11Shortcuts> shortcuts;
    OtherClient other;
    Recorder unused;  // handlers of registrations no key reaches
};

int xdotool(const std::string& script) {
    return run_process({"sh", "-c", script}).status;
}

// Holding the combination for two seconds (auto-repeat running) is one
// press on the main loop and one release on a release thread, reported only
// once the key itself is up, though the modifiers came up before it. Caps
// Lock and Num Lock do not matter.
TEST_F(X11ShortcutTest, HeldShortcutIsOnePressAndOneReleaseOnAReleaseThread) {
    ASSERT_TRUE(shortcuts->detectable_auto_repeat());
    Recorder recorder;
    ASSERT_TRUE(shortcuts->register_shortcut("Ctrl+Alt+Z", recorder.handler()));

    for (const char* lock : {"", "Num_Lock", "Caps_Lock"}) {
        SCOPED_TRACE(std::string("lock key: ") + lock);
        const std::size_t before = recorder.count();
        if (*lock) {
            ASSERT_EQ(xdotool(std::string("xdotool key ") + lock), 0);
        }
        if (std::string(lock) == "Num_Lock") {
            ASSERT_TRUE(other.num_lock_on());
        }

        ASSERT_EQ(
            xdotool("xdotool keydown ctrl+alt+z && sleep 2 && xdotool keyup ctrl alt && sleep 0.5"),
            0);
        run_for(200ms);
        std::vector<Seen> seen = recorder.seen();
        ASSERT_EQ(seen.size(), before + 1) << "the press only, while Z is still down";
        EXPECT_EQ(seen[before].state, KeyState::Pressed);
        EXPECT_TRUE(seen[before].on_main_thread);

        ASSERT_EQ(xdotool("xdotool keyup z"), 0);
        ASSERT_TRUE(run_until([&] { return recorder.count() == before + 2; }));
        run_for(500ms);  // nothing more may come
        seen = recorder.seen();
        ASSERT_EQ(seen.size(), before + 2);
        EXPECT_EQ(seen[before + 1].state, KeyState::Released);
        EXPECT_FALSE(seen[before + 1].on_main_thread);
        EXPECT_EQ(seen[before + 1].thread_name, "velnara-shortcut-release");

        if (*lock) {
            ASSERT_EQ(xdotool(std::string("xdotool key ") + lock), 0);  // back off
        }
    }
}

// Each modifier maps to its X modifier (Win is Super) and each kind of key
// name to a keycode: a tap of each is one press and one release.
TEST_F(X11ShortcutTest, TapsOfVariousCombinationsReachTheirOwnHandler) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Ctrl+Shift+Space", "ctrl+shift+space"},
        {"super+shift+k", "super+shift+k"},
        {"Alt+F5", "alt+F5"},
        {"CmdOrCtrl+Alt+Digit1", "ctrl+alt+1"},
        {"Ctrl+Alt+ArrowUp", "ctrl+alt+Up"},
        {"Ctrl+Alt+/", "ctrl+alt+slash"},
        // Not Ctrl+Alt with keypad operators: the server keeps those for itself.
        {"Alt+NumpadAdd", "alt+KP_Add"},
    };
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (const auto& [text, keys] : cases) {
        recorders.push_back(std::make_unique<Recorder>());
        ASSERT_TRUE(shortcuts->register_shortcut(text, recorders.back()->handler())) << text;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        ASSERT_EQ(xdotool("xdotool key --delay 100 " + cases[i].second), 0);
        ASSERT_TRUE(run_until([&] { return recorders[i]->count() == 2; }));
        EXPECT_EQ(recorders[i]->seen()[0].state, KeyState::Pressed);
        EXPECT_EQ(recorders[i]->seen()[1].state, KeyState::Released);
    }
    run_for(300ms);
    for (const auto& recorder : recorders)
        EXPECT_EQ(recorder->count(), 2u);
}

// A combination another client holds, in any lock state, cannot be
// registered, and the refused registration leaves no grab of ours behind.
TEST_F(X11ShortcutTest, CombinationHeldElsewhereIsRefusedWithoutLeftovers) {
    for (const std::vector<unsigned>& held :
         {std::vector<unsigned>{0}, std::vector<unsigned>{Mod2Mask}}) {
        SCOPED_TRACE(held[0]);
        ASSERT_TRUE(other.grab(XK_z, held));
        auto refused = shortcuts->register_shortcut("Ctrl+Alt+Z", unused.handler());
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message.find("another application"), std::string::npos);
        // The next start-up candidate is free.
        ASSERT_TRUE(shortcuts->register_shortcut("Ctrl+Alt+X", unused.handler()));
        ASSERT_TRUE(shortcuts->unregister_shortcut("Ctrl+Alt+X"));
        other.ungrab_all();
        // Nothing of ours is left: the other client can take every lock state.
        ASSERT_TRUE(other.grab(XK_z, all_lock_states));
        other.ungrab_all();
    }
    // And once we hold it, the other client is the one refused.
    ASSERT_TRUE(shortcuts->register_shortcut("Ctrl+Alt+Z", unused.handler()));
    EXPECT_FALSE(other.grab(XK_z, {0}));
    other.ungrab_all();
}

// The shortcut is the key that types its symbol in the layout in use: a new
// layout (setxkbmap) or a switch between the layouts of a map moves it, and
// on a layout without Latin letters it is the key at the letter's Latin
// place, as toolkits resolve Ctrl shortcuts there.
TEST_F(X11ShortcutTest, ShortcutFollowsItsKeySymbolAcrossLayouts) {
    // Key codes of the server's (evdev) keyboard: the key labelled Z on a US
    // keyboard and the one labelled Y.
    constexpr KeyCode us_z = 52, us_y = 29;
    struct Case {
        const char* layout;  // given to setxkbmap; empty: the same map
        unsigned group;      // the active layout of the map
        KeyCode shortcut;    // the key Ctrl+Alt+Z is on
        KeyCode other;       // a key that must not report
    };
    const Case cases[] = {
        {"de", 0, us_y, us_z},  // German: Z and Y swap places
        {"ru", 0, us_z, us_y},  // no Latin letters: the Latin place
        {"us,de", 0, us_z, us_y},
        {"", 1, us_y, us_z},  // a switch to the German layout of the same map
        {"", 0, us_z, us_y},  // and back
    };
    Recorder recorder;
    ASSERT_TRUE(shortcuts->register_shortcut("Ctrl+Alt+Z", recorder.handler()));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " group " + std::to_string(c.group));
        if (*c.layout) {
            ASSERT_EQ(run_process({"setxkbmap", c.layout}).status, 0);
        }
        other.lock_group(c.group);
        run_for(500ms);  // the announcements reach the facility's connection
        const std::size_t before = recorder.count();
        other.tap_ctrl_alt(c.other);
        run_for(500ms);
        EXPECT_EQ(recorder.count(), before) << "the key that no longer types Z";
        other.tap_ctrl_alt(c.shortcut);
        EXPECT_TRUE(run_until([&] { return recorder.count() == before + 2; }));
    }
    other.lock_group(0);
    ASSERT_EQ(run_process({"setxkbmap", "us"}).status, 0);
    run_for(500ms);
    // Unregistering finds the shortcut wherever the layouts put it.
    ASSERT_TRUE(shortcuts->unregister_shortcut("Ctrl+Alt+Z"));
    EXPECT_TRUE(other.grab(XK_z, all_lock_states));
    other.ungrab_all();
}

TEST_F(X11ShortcutTest, RegistrationFailuresAndReleases) {
    Recorder recorder;
    EXPECT_FALSE(shortcuts->register_shortcut("Ctrl+Alt+F13", recorder.handler()))
        << "no keycode for F13 in the default keymap";
    EXPECT_FALSE(shortcuts->register_shortcut("Ctrl++Z", recorder.handler()));
    EXPECT_FALSE(shortcuts->register_shortcut("Ctrl+Alt+Nokey", recorder.handler()));
    EXPECT_FALSE(shortcuts->unregister_shortcut("Ctrl+Alt+Q")) << "never registered";

    ASSERT_TRUE(shortcuts->register_shortcut("Ctrl+Alt+Z", recorder.handler()));
    EXPECT_FALSE(shortcuts->register_shortcut("alt + ctrl + KeyZ", recorder.handler()))
        << "the same keys twice";
    // Unregistering goes by the keys, whatever the spelling.
    ASSERT_TRUE(shortcuts->unregister_shortcut("control+alt+z"));
    EXPECT_TRUE(other.grab(XK_z, all_lock_states));
    other.ungrab_all();
    EXPECT_FALSE(shortcuts->unregister_shortcut("Ctrl+Alt+Z"));

    // release_all frees every grab at once (before a restart).
    ASSERT_TRUE(shortcuts->register_shortcut("Ctrl+Alt+Z", recorder.handler()));
    ASSERT_TRUE(shortcuts->register_shortcut("Ctrl+Alt+X", recorder.handler()));
    shortcuts->release_all();
    EXPECT_TRUE(other.grab(XK_z, all_lock_states));
    EXPECT_TRUE(other.grab(XK_x, all_lock_states));
    other.ungrab_all();

    // Closing the facility frees its grabs too.
    ASSERT_TRUE(shortcuts->register_shortcut("Ctrl+Alt+Z", recorder.handler()));
    shortcuts.reset();
    EXPECT_TRUE(other.grab(XK_z, all_lock_states));
    other.ungrab_all();
}

}  // namespace
}  // namespace velnara::host::gtk
