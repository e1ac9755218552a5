// A program start as far as the one-copy guard: prints "<first|second>
// <bus|lock|none>", and as a second copy on the bus asks the first to show
// its chat window (" activated" or " unanswered"). With "hold" it keeps its
// place until its standard input ends.

#include <cstdio>
#include <iostream>
#include <string>

#include "host/gtk/desktop/single_instance.hpp"

using namespace velnara::host::gtk;

int main(int argc, char** argv) {
    SingleInstance instance = SingleInstance::acquire();
    std::string line = instance.role() == InstanceRole::First ? "first" : "second";
    switch (instance.guard()) {
        case InstanceGuard::Bus:
            line += " bus";
            break;
        case InstanceGuard::Lock:
            line += " lock";
            break;
        case InstanceGuard::None:
            line += " none";
            break;
    }
    if (instance.role() == InstanceRole::Second && instance.guard() == InstanceGuard::Bus)
        line += instance.activate_first() ? " activated" : " unanswered";
    std::cout << line << std::endl;
    if (argc > 1 && std::string(argv[1]) == "hold") {
        std::string ignored;
        while (std::getline(std::cin, ignored)) {
        }
    }
    return 0;
}
