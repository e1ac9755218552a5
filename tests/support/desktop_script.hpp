#pragma once
// Simulated desktops from the tests' desktop scripts, and the one most tests
// of the shell and the commands capture from.

#include <memory>
#include <stdexcept>
#include <string_view>

#include "capture/desktop/sim/sim_desktop.hpp"

namespace velnara::test {

// Notes (pid 200) with "hello" selected in its focused editor.
inline constexpr std::string_view notes_desktop_script = R"({
  "self": 100,
  "processes": [{"id": 200, "image": "/usr/bin/notes"}],
  "windows": [{"handle": 10, "process": 200, "title": "Draft - Notes", "rect": [0, 0, 800, 600]}],
  "elements": [{"id": "body", "window": 10, "name": "Body", "rect": [0, 0, 800, 600], "textPattern": true,
                "selection": [{"text": "hello", "rectangles": [100, 500, 200, 20]}]}],
  "foreground": 10,
  "focus": "body"
})";

// The desktop `script` describes; a script that does not load fails the test
// with the loader's text.
inline std::shared_ptr<desktop::sim::SimDesktop> load_desktop_script(std::string_view script) {
    auto loaded = desktop::sim::SimDesktop::from_script(script);
    if (!loaded)
        throw std::runtime_error(loaded.error());
    return *loaded;
}

inline std::shared_ptr<desktop::sim::SimDesktop> make_notes_desktop() {
    return load_desktop_script(notes_desktop_script);
}

}  // namespace velnara::test
