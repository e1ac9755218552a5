#include "host/gtk/bridge_script.hpp"

#include "host/host.hpp"

namespace velnara::host {

// web/src/bridge/host_bridge.js, embedded when the program is built: the
// function installVelnaraBridge(label).
extern const std::string_view host_bridge_source;

std::string bridge_script(std::string_view label) {
    // Called inside a function of its own, so the page sees no new global
    // but the two the bridge defines.
    std::string script = "(() => {\n";
    script += host_bridge_source;
    script += "\ninstallVelnaraBridge(";
    script += json_string(label);
    script += ");\n})();\n";
    return script;
}

}  // namespace velnara::host
