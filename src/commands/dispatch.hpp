#pragma once
// The one command handler: it picks the command by its exact name, reads the
// arguments the command declares in table order (the first that cannot be
// read ends the call with the host's text for it), runs the body and
// answers the call. send_chat and discover_models run as tasks on threads of
// their own, read their arguments there and answer when their work ends.

#include <array>
#include <memory>
#include <string_view>

#include "commands/command_manifest.hpp"
#include "commands/shell_port.hpp"
#include "commands/task_runner.hpp"
#include "host/host.hpp"

namespace velnara::commands {

// The command names, in the command table's order, which is the manifest's.
extern const std::array<std::string_view, command_count> command_names;

// Handles a call of one of the command names and returns true: a synchronous
// command has answered when this returns, a task has been started. Any other
// name is left unanswered and false returned (the host then answers it with
// its not-found text). Runs on the host's main loop. `shell` must outlive
// every task (whoever owns the host waits for them first).
bool dispatch_command(host::Host& host, ShellPort& shell, host::CommandCall call);

// Whether `name` is a command whose body only reads what a store holds
// (list_history), under the store's own lock: one that may be served on any
// thread, as dispatch_off_loop serves it.
bool serves_off_loop(std::string_view name);

// Handles a call of such a command on the calling thread, exactly as
// dispatch_command does on the loop: its Reply has been answered when this
// returns. A call of any other command is left unanswered. Whoever calls this
// decides whether the answer may overtake the calls before it.
void dispatch_off_loop(host::Host& host, host::CommandCall call);

// The runner of the host's command tasks, made at the first task.
std::shared_ptr<TaskRunner> command_tasks(host::Host& host);

// Waits until every command task has answered its call. Whoever owns the
// host calls this before the host goes away, as the tasks answer through it.
void wait_for_command_tasks(host::Host& host);

}  // namespace velnara::commands
