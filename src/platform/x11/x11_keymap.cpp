/*
 * Copies the server's keyboard map into plain vectors, so that the lookups afterwards need no
 * connection. The XKB map is used where the server has one and the core map otherwise. Both fill
 * keys_ so that index i stands for keycode min_code_ + i, which the searches rely on to turn an
 * index back into a keycode. A symbol is looked for in the groups first and by key name last; 0 or
 * NoSymbol means nothing was found.
 */
#include "platform/x11/x11_keymap.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <memory>

namespace velnara::platform::x11 {
namespace {

struct KeyboardFree {
    // True frees the whole description, whatever the component mask says.
    void operator()(XkbDescPtr desc) const { XkbFreeKeyboard(desc, 0, True); }
};
using KeyboardPtr = std::unique_ptr<XkbDescRec, KeyboardFree>;

// XKB names are four-byte fields, padded with NULs but unterminated when full: "AE01" keeps all
// four characters, "ESC" is cut to three.
std::string key_name(const char* name) {
    std::string text(name, XkbKeyNameLength);
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    return text;
}

}  // namespace

Keymap Keymap::read(Display* display) {
    Keymap map;
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    KeyboardPtr desc;
    if (XkbQueryExtension(display, &opcode, &event, &error, &major, &minor))
        desc.reset(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    if (!desc) {
        // No keyboard extension: the core map, one group of its columns.
        int min_code = 0, max_code = 0, per_key = 0;
        XDisplayKeycodes(display, &min_code, &max_code);
        KeySym* core = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code),
                                           max_code - min_code + 1, &per_key);
        if (!core)
            return map;
        // On this path active_group_ stays 0 and no key gets a name, so latin_place finds nothing.
        map.min_code_ = min_code;
        for (int code = min_code; code <= max_code; ++code) {
            // Rows lie end to end: with min_code 8 and per_key 7, keycode 10 starts at entry 14.
            const KeySym* row = core + (code - min_code) * per_key;
            map.keys_.push_back(Key{{std::vector<KeySym>(row, row + per_key)}, {}});
        }
        XFree(core);
        return map;
    }
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) == Success)
        map.active_group_ = state.group;
    // Names are optional: without them symbols are still found, only latin_place has nothing to
    // match.
    const bool named =
        XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, desc.get()) == Success &&
        desc->names && desc->names->keys;
    map.min_code_ = desc->min_key_code;
    for (int code = desc->min_key_code; code <= desc->max_key_code; ++code) {
        const auto keycode = static_cast<KeyCode>(code);
        Key key;
        for (int group = 0; group < XkbKeyNumGroups(desc.get(), keycode); ++group) {
            std::vector<KeySym> levels;
            for (int level = 0; level < XkbKeyGroupWidth(desc.get(), keycode, group); ++level)
                levels.push_back(XkbKeySymEntry(desc.get(), keycode, level, group));
            key.groups.push_back(std::move(levels));
        }
        if (named)
            key.name = key_name(desc->names->keys[code].name);
        // A key without groups is added too, or the later indexes would no longer match their
        // keycodes.
        map.keys_.push_back(std::move(key));
    }
    if (named && desc->names->key_aliases) {
        for (int i = 0; i < desc->names->num_key_aliases; ++i) {
            map.aliases_.push_back({key_name(desc->names->key_aliases[i].alias),
                                    key_name(desc->names->key_aliases[i].real)});
        }
    }
    return map;
}

KeyCode Keymap::find_in_group(KeySym symbol, int group) const {
    // Level is the outer loop, so a key giving the symbol unshifted wins over a lower keycode that
    // needs a modifier; within a level the lowest keycode wins.
    for (std::size_t level = 0; level < XkbMaxShiftLevel; ++level) {
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            const auto& groups = keys_[i].groups;
            if (static_cast<std::size_t>(group) < groups.size() && level < groups[group].size() &&
                groups[group][level] == symbol) {
                return static_cast<KeyCode>(min_code_ + static_cast<int>(i));
            }
        }
    }
    return 0;
}

KeyCode Keymap::latin_place(KeySym symbol) const {
    char letter = 0;
    if (symbol >= XK_a && symbol <= XK_z)
        letter = static_cast<char>('A' + (symbol - XK_a));
    else if (symbol >= XK_A && symbol <= XK_Z)
        letter = static_cast<char>('A' + (symbol - XK_A));
    if (letter == 0)
        return 0;
    const std::string alias = std::string("Lat") + letter;
    // Without an alias the key itself may bear the name, so the search starts from that.
    std::string real = alias;
    for (const auto& [name, target] : aliases_)
        if (name == alias)
            real = target;
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i].name == real)
            return static_cast<KeyCode>(min_code_ + static_cast<int>(i));
    return 0;
}

KeyCode Keymap::keycode_for(KeySym symbol) const {
    // Unused levels hold NoSymbol, so a search for it could match an unrelated key.
    if (symbol == NoSymbol)
        return 0;
    if (KeyCode key = find_in_group(symbol, active_group_))
        return key;
    for (int group = 0; group < XkbNumKbdGroups; ++group) {
        if (group == active_group_)
            continue;
        if (KeyCode key = find_in_group(symbol, group))
            return key;
    }
    return latin_place(symbol);
}

KeySym Keymap::base_keysym(KeyCode keycode) const {
    const int index = keycode - min_code_;
    // Also covers an empty map, where no index is in range.
    if (index < 0 || static_cast<std::size_t>(index) >= keys_.size())
        return NoSymbol;
    const auto& groups = keys_[index].groups;
    if (groups.empty() || groups[0].empty())
        return NoSymbol;
    return groups[0][0];
}

}  // namespace velnara::platform::x11
