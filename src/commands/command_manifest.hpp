#pragma once
// The commands the pages may call, as web/src/bridge/commands.json declares
// them: the one list the back end's command table, the page wrappers and the
// page tests' stand-in are checked against. Its rows, command_manifest.inc,
// are written from that file by command_manifest.cmake, and configuring the
// build fails while the two differ.

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace velnara::commands {

struct CommandArgument {
    std::string_view name;
    bool optional = false;  // may be absent or null
};

struct CommandSpec {
    std::string_view name;
    // The keys of the call's argument object; the first argument_count are used.
    std::array<CommandArgument, 4> arguments;
    std::size_t argument_count = 0;
    // The argument that carries a secret the user typed; empty if none does.
    std::string_view secret_argument;

    // The declared argument named `key`, or null.
    [[nodiscard]] constexpr const CommandArgument* argument(std::string_view key) const {
        for (std::size_t i = 0; i < argument_count; ++i) {
            if (arguments[i].name == key)
                return &arguments[i];
        }
        return nullptr;
    }
};

inline constexpr CommandSpec command_manifest[] = {
#include "commands/command_manifest.inc"
};

inline constexpr std::size_t command_count = std::size(command_manifest);

}  // namespace velnara::commands
