/*
 * Turns the arguments into a single action and builds the texts for help, the version and a
 * misused command line. The parser settles on help or version after the last argument, because one
 * it does not understand still wins when it comes later. Nothing here prints or exits; the results
 * are returned to the caller.
 */
#include "shell/command_line.hpp"

namespace velnara::shell {
namespace {

// WebKitWebDriver adds this when it starts the program as its browser; the
// program's automation is switched on by VELNARA_AUTOMATION alone.
constexpr std::string_view webdriver_flag = "--automation";

}  // namespace

CommandLine parse_command_line(std::span<const char* const> arguments) {
    CommandLine line;
    bool help = false;
    bool version = false;
    for (const char* raw : arguments) {
        // A string_view must not be built from a null pointer, so a null entry is read as empty
        // text, which matches no option and ends as Unknown.
        const std::string_view argument = raw != nullptr ? raw : "";
        if (argument == "--help" || argument == "-h") {
            // Noted without returning: `--help foo` goes on to foo and yields Unknown.
            help = true;
        } else if (argument == "--version") {
            version = true;
        } else if (argument != webdriver_flag) {
            line.action = CommandLineAction::Unknown;
            line.unknown = std::string(argument);
            return line;
        }
    }
    // Help is tested first, so it beats --version in either order. With neither, the action keeps
    // its default, Run.
    if (help)
        line.action = CommandLineAction::Help;
    else if (version)
        line.action = CommandLineAction::Version;
    return line;
}

std::string version_text() {
    return "velnara " VELNARA_VERSION;
}

std::string_view usage_text() {
    return "Usage: velnara [--help | --version]\n"
           "\n"
           "Velnara runs in the background behind a tray icon and a global shortcut\n"
           "(Ctrl+Alt+Z by default): it captures the text selected in any application\n"
           "and offers AI actions on it in a small toolbar and a chat window. Starting\n"
           "it again shows the running copy's chat window.\n"
           "\n"
           "Options:\n"
           "  -h, --help     show this help and exit\n"
           "      --version  show the version and exit\n"
           "\n"
           "Environment:\n"
           "  VELNARA_CONFIG_DIR  the folder of settings.json (absolute path)\n"
           "  VELNARA_DATA_DIR    the folder of history.sqlite3 (absolute path)\n"
           "Both default to $XDG_CONFIG_HOME/com.velnara.desktop (~/.config/...).\n";
}

std::string unknown_argument_text(std::string_view argument) {
    // A leading dash picks the wording: `-x` is an option, `foo` or an empty text an argument.
    const bool option = argument.starts_with('-');
    return std::string("velnara: ") + (option ? "unknown option '" : "unexpected argument '") +
           std::string(argument) + "' (see 'velnara --help')\n";
}

}  // namespace velnara::shell
