#pragma once
// The keyboard map as the server has it at the moment of asking. Xlib's own
// copy of the map is refreshed only by a connection that reads the events
// announcing a change, and a layout can change at any time (`setxkbmap`, a
// switch between layouts), so a `Keymap` is read afresh for each use.

#include <X11/Xlib.h>

#include <array>
#include <string>
#include <vector>

namespace velnara::platform::x11 {

class Keymap {
  public:
    // The map now, with the active group; empty when the server gives none.
    [[nodiscard]] static Keymap read(Display* display);

    // The key that types `symbol`: in the active layout (group) first, then
    // in any other group, lower levels before higher ones. A Latin letter
    // found in no group (a Cyrillic-only layout) is the key at that letter's
    // place on the Latin layout, which the keymap names `Lat<letter>`: that
    // is where toolkits resolve Ctrl shortcuts on such a layout. 0 when no
    // key has it.
    [[nodiscard]] KeyCode keycode_for(KeySym symbol) const;

    // The symbol on the first level of the first group; NoSymbol when none.
    [[nodiscard]] KeySym base_keysym(KeyCode keycode) const;

  private:
    struct Key {
        std::vector<std::vector<KeySym>> groups;  // [group][level]
        std::string name;                         // the keymap's name of the key, if known
    };
    KeyCode find_in_group(KeySym symbol, int group) const;
    KeyCode latin_place(KeySym symbol) const;

    int min_code_ = 0;
    int active_group_ = 0;
    std::vector<Key> keys_;                            // from min_code_ on
    std::vector<std::array<std::string, 2>> aliases_;  // {alias, real name}
};

}  // namespace velnara::platform::x11
