#pragma once
// The program's command line. It has two options of its own, --help and
// --version, each answered before the program looks for a running copy or a
// display; everything else is configured in the settings.

#include <span>
#include <string>
#include <string_view>

namespace velnara::shell {

enum class CommandLineAction { Run, Help, Version, Unknown };

struct CommandLine {
    CommandLineAction action = CommandLineAction::Run;
    std::string unknown;  // the first argument not understood (Unknown)
};

// `arguments` without the program's name. An argument not understood wins
// over --help and --version, which win over running.
CommandLine parse_command_line(std::span<const char* const> arguments);

// "velnara 0.1.9"
std::string version_text();
// The short usage --help prints, ending with a line break.
std::string_view usage_text();
// One line naming the argument and pointing to --help, ending with a line break.
std::string unknown_argument_text(std::string_view argument);

// The exit status of a command line not understood, as for any misused command.
inline constexpr int usage_exit_code = 2;

}  // namespace velnara::shell
