/*
 * Takes a page call by name, finds its row in a fixed table and runs the row's handler, on the
 * calling thread or on a task thread. A handler reads its arguments, then fetches the managed
 * values its row declares, then calls the command body, and a settle function turns the outcome
 * into JSON text. run() passes that text to the call's reply as a resolve or a reject. The table
 * must match the manifest row for row, since a command's position is also how its manifest entry
 * is found. Tasks share one TaskRunner kept in the host's state, which can be waited for before
 * host and shell go away.
 */
#include "commands/dispatch.hpp"

#include <cassert>
#include <expected>
#include <mutex>
#include <span>
#include <string>

#include "capture/desktop/desktop.hpp"
#include "capture/selection_runtime.hpp"
#include "commands/app_state.hpp"
#include "commands/chat_commands.hpp"
#include "commands/command_error.hpp"
#include "commands/command_manifest.hpp"
#include "commands/credential_commands.hpp"
#include "commands/history_commands.hpp"
#include "commands/host_event_sink.hpp"
#include "commands/selection_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/shell_port.hpp"
#include "domain/action_template.hpp"
#include "domain/chat_records.hpp"
#include "domain/model_profile.hpp"
#include "domain/session.hpp"
#include "domain/settings_document.hpp"
#include "host/arguments.hpp"
#include "json/wipe.hpp"
#include "json/writer.hpp"
#include "services/credentials/secret_buffer.hpp"

namespace velnara::commands {

namespace {

using host::CommandCall;
using host::Host;

// The values start-up registers that a command body may need, named as the
// host's refusal names them.
enum class Managed : std::uint8_t { State, Selection, Desktop };

// These are the words that appear in the refusal text, and they need not match the enumerators:
// Desktop is reported as "platform".
std::string_view managed_key(Managed managed) {
    switch (managed) {
        case Managed::State:
            return "state";
        case Managed::Selection:
            return "selection";
        case Managed::Desktop:
            return "platform";
    }
    // Reached just for a value outside the enumerators; with no default case, a compiler can warn
    // when a new one is not handled.
    return {};
}

// Overwrites the strings of one argument inside the call itself. Arguments held in another form
// than a JSON value, or a JSON value that is not an object, are left as they are.
void wipe_argument(CommandCall& call, std::string_view key) {
    auto* args = std::get_if<json::Value>(&call.arguments);
    if (!args || !args->is_object())
        return;
    // The loop goes on after a match, so a key that occurs twice is wiped both times.
    for (json::Member& m : args->as_object()) {
        if (m.key == key)
            json::wipe_strings(m.value);  // every text of a secret argument, once read
    }
}

// One call on its way through the table: the host, the shell, the call and,
// once managed() has answered, the managed values the command declared.
struct Context {
    // The references are borrowed for the length of one run(), so a Context must not be kept after
    // its handler returns.
    Host& host;
    ShellPort* shell;  // null off the loop, where no command that uses it runs
    CommandCall& call;
    std::span<const Managed> needs;
    const CommandSpec& spec;
    // Null until managed() has fetched them, and filled just for the values in needs. Holding
    // shared pointers keeps them alive while the handler works, even if the host's state lets go
    // of them.
    std::shared_ptr<AppState> state;
    std::shared_ptr<capture::SelectionRuntime> selection;
    std::shared_ptr<desktop::Desktop> desktop;

    // The one check of the managed values, made after the arguments are read
    // (an unreadable argument is reported first): the first value the command
    // needs that start-up has not registered yet ends the call with the
    // host's not-managed text.
    std::optional<host::Rejection> managed() {
        // Checks in the order of the row's list and stops at the first gap. If capture_selection
        // finds neither of its values registered, the refusal names "state".
        for (Managed need : needs) {
            bool present = false;
            switch (need) {
                case Managed::State:
                    state = host.state().get<AppState>();
                    present = state != nullptr;
                    break;
                case Managed::Selection:
                    selection = host.state().get<capture::SelectionRuntime>();
                    present = selection != nullptr;
                    break;
                case Managed::Desktop:
                    desktop = host.state().get<desktop::Desktop>();
                    present = desktop != nullptr;
                    break;
            }
            if (!present)
                return host::Rejection{
                    host::json_string(host::not_managed_text(managed_key(need), call.name))};
        }
        // From here on a handler may dereference the pointers its row declares. One that is not
        // declared is still null, so a handler that starts using another value needs its row
        // changed too.
        return std::nullopt;
    }

    // Whether the manifest declares `key` for this command, as optional or not.
    [[maybe_unused]] bool declared(std::string_view key, bool optional) const {
        const CommandArgument* argument = spec.argument(key);
        return argument != nullptr && argument->optional == optional;
    }

    // Reads one argument the manifest declares; the call's copy of the
    // command's secret argument is overwritten as soon as it has been read,
    // whether it could be or not.
    template <class T>
    auto read(std::string_view key) {
        // Catches a handler that asks for a key the manifest lacks or marks as optional.
        assert(declared(key, false));
        // The read has to come before the wipe, which would leave nothing to parse. The value
        // returned is the handler's to look after, including any secret in it.
        auto value = host::read_argument<T>(call, key);
        if (key == spec.secret_argument)
            wipe_argument(call, key);
        return value;
    }

    template <class T>
    auto read_optional(std::string_view key) {
        // The counterpart of the check in read(): the manifest must mark this key as optional.
        assert(declared(key, true));
        return host::read_optional_argument<T>(call, key);
    }
};

// The JSON text a call is resolved with, or the one it is rejected with.
using Answer = std::expected<std::string, std::string>;

// The rejection already holds JSON text, so it is passed on without being quoted again.
Answer rejected(host::Rejection rejection) {
    return std::unexpected(std::move(rejection.json_text));
}

// The reply of commands that have nothing to return; a resolved call still needs valid JSON.
constexpr std::string_view null_text = "null";

// Spelled as JSON literals, so the result can be sent as it is.
std::string bool_text(bool b) {
    return b ? "true" : "false";
}

// A body's CommandError becomes the call's rejection; a success is written.
template <class T, class Write>
Answer settle(std::expected<T, CommandError> result, Write write) {
    if (!result)
        return std::unexpected(json::to_text(command_error_to_ipc(std::move(result.error()))));
    // A void result has no value to pass on, so the writer is called without arguments.
    if constexpr (std::is_void_v<T>) {
        return write();
    } else {
        // The writer gets a modifiable reference to the result, which lets list_history move its
        // text out instead of copying it.
        return write(*result);
    }
}

// The same for the two tasks.
template <class T, class Write>
Answer settle_async(std::expected<T, CommandError> result, Write write) {
    // Has no branch for void, since both tasks return a value.
    if (!result)
        return std::unexpected(
            json::to_text(async_command_error_to_ipc(std::move(result.error()))));
    return write(*result);
}

// The selection commands answer their SelectionUnavailable instead.
template <class T, class Write>
Answer settle_selection(std::expected<T, domain::SelectionUnavailable> result, Write write) {
    // The error type differs from the other settle functions, so the page receives the selection
    // record and not a CommandError.
    if (!result)
        return std::unexpected(json::to_text(selection_error_to_ipc(std::move(result.error()))));
    if constexpr (std::is_void_v<T>) {
        return write();
    } else {
        return write(*result);
    }
}

// Takes any arguments or none, so it fits both the void and the value branch of the settle
// functions.
constexpr auto write_null = [](auto&&...) { return std::string(null_text); };

// ---- settings and actions ----

Answer run_list_actions(Context& c) {
    // The refusal has to be handled before *c.state, which is a null pointer until managed()
    // succeeds. The other handlers with managed values keep the same order.
    if (auto refused = c.managed())
        return rejected(*refused);
    return settle(list_actions(*c.state), domain::serialize_action_list);
}

Answer run_reset_actions(Context& c) {
    if (auto refused = c.managed())
        return rejected(*refused);
    return settle(reset_actions(*c.state), domain::serialize_action_list);
}

Answer run_get_settings(Context& c) {
    if (auto refused = c.managed())
        return rejected(*refused);
    return settle(get_settings(*c.state), domain::serialize_settings_reply);
}

Answer run_save_settings(Context& c) {
    auto settings = c.read<domain::AppSettings>("settings");
    if (!settings)
        return rejected(settings.error());
    if (auto refused = c.managed())
        return rejected(*refused);
    // Uses the shell, which is null in an off-loop run, so this row must not be marked off_loop.
    return settle(save_settings(std::move(*settings), *c.shell, *c.state),
                  domain::serialize_settings_reply);
}

Answer run_exclude_application(Context& c) {
    auto executable = c.read<std::string>("executable");
    if (!executable)
        return rejected(executable.error());
    if (auto refused = c.managed())
        return rejected(*refused);
    return settle(exclude_application(*executable, *c.state),
                  [](const std::vector<std::string>& list) { return json::write(list); });
}

Answer run_list_models(Context& c) {
    if (auto refused = c.managed())
        return rejected(*refused);
    return settle(list_models(*c.state), domain::serialize_model_list);
}

// The capture layer's operating system, which on this platform is handed in
// at start-up rather than being a global facility.
Answer run_list_running_applications(Context& c) {
    if (auto refused = c.managed())
        return rejected(*refused);
    return domain::serialize_running_applications(list_running_applications(*c.desktop));
}

Answer run_clipboard_diagnostics(Context& c) {
    if (auto refused = c.managed())
        return rejected(*refused);
    return domain::serialize_diagnostics_report(clipboard_diagnostics(*c.desktop));
}

// ---- models and credentials ----

Answer run_discover_models(Context& c) {
    auto request = c.read<domain::DiscoverModelsRequest>("request");
    if (!request)
        return rejected(request.error());
    if (auto refused = c.managed()) {
        // read() has wiped the call's copy, but the parsed request still holds the credential.
        // discover_models, which would take care of it, is not reached on this path.
        if (request->credential)
            credentials::wipe_string(*request->credential);
        return rejected(*refused);
    }
    return settle_async(discover_models(std::move(*request), *c.state),
                        [](const std::vector<std::string>& ids) { return json::write(ids); });
}

Answer run_set_model_credential(Context& c) {
    auto request = c.read<domain::SetCredentialRequest>("request");
    if (!request)
        return rejected(request.error());
    if (auto refused = c.managed()) {
        // Same duty as in run_discover_models: set_model_credential wipes the secret itself, but
        // it does not run when the call is refused here.
        credentials::wipe_string(request->secret);
        return rejected(*refused);
    }
    return settle(set_model_credential(std::move(*request), *c.state),
                  domain::serialize_credential_status);
}

Answer run_delete_model_credential(Context& c) {
    auto id = c.read<json::Uuid>("modelProfileId");
    if (!id)
        return rejected(id.error());
    if (auto refused = c.managed())
        return rejected(*refused);
    return settle(delete_model_credential(*id, *c.state), domain::serialize_credential_status);
}

// ---- chat ----

Answer run_send_chat(Context& c) {
    auto request = c.read<domain::SendChatRequest>("request");
    if (!request)
        return rejected(request.error());
    if (auto refused = c.managed())
        return rejected(*refused);
    std::shared_ptr<ai::ChatEventSink> sink;
    // A registered ChatEventRoute decides where the chat events go; without one they go to the
    // host. Either way the sink is made for this call and handed over to send_chat.
    if (auto route = c.host.state().get<ChatEventRoute>())
        sink = route->make_sink();
    else
        sink = std::make_shared<HostEventSink>(c.host);
    return settle_async(send_chat(std::move(*request), std::move(sink), *c.state),
                        domain::serialize_chat_result);
}

Answer run_cancel_request(Context& c) {
    auto id = c.read<json::Uuid>("requestId");
    if (!id)
        return rejected(id.error());
    if (auto refused = c.managed())
        return rejected(*refused);
    // Runs on the main loop while send_chat occupies its own thread, so a chat can be cancelled
    // while it is still going. There is no failure to convert, so settle is not needed.
    return bool_text(c.state->ai->cancel_request(*id));
}

Answer run_cancel_session(Context& c) {
    auto id = c.read<json::Uuid>("sessionId");
    if (!id)
        return rejected(id.error());
    if (auto refused = c.managed())
        return rejected(*refused);
    // The number is written in plain digits, which is already valid JSON.
    return std::to_string(c.state->ai->cancel_session(*id));
}

// ---- history ----

Answer run_list_history(Context& c) {
    if (auto refused = c.managed())
        return rejected(*refused);
    // The store's answer is already the reply text, so it is moved through without being parsed or
    // written again.
    return settle(list_history(*c.state), [](std::string& text) { return std::move(text); });
}

Answer run_load_session(Context& c) {
    auto id = c.read<json::Uuid>("sessionId");
    if (!id)
        return rejected(id.error());
    if (auto refused = c.managed())
        return rejected(*refused);
    // An id without a stored session is a success with the value null, not a rejection. Failures
    // of the store are rejected by settle.
    return settle(load_session(*id, *c.state), [](const std::optional<domain::Session>& session) {
        return session ? domain::serialize_session(*session) : std::string(null_text);
    });
}

Answer run_upsert_session(Context& c) {
    auto session = c.read<domain::Session>("session");
    if (!session)
        return rejected(session.error());
    if (auto refused = c.managed())
        return rejected(*refused);
    return settle(upsert_session(*session, *c.state), write_null);
}

Answer run_delete_session(Context& c) {
    auto id = c.read<json::Uuid>("sessionId");
    if (!id)
        return rejected(id.error());
    if (auto refused = c.managed())
        return rejected(*refused);
    // The boolean from the store becomes the reply itself, so a false is still a resolved call.
    return settle(delete_session(*id, *c.state), bool_text);
}

Answer run_clear_history(Context& c) {
    if (auto refused = c.managed())
        return rejected(*refused);
    return settle(clear_history(*c.state), write_null);
}

Answer run_export_session(Context& c) {
    auto id = c.read<json::Uuid>("sessionId");
    if (!id)
        return rejected(id.error());
    if (auto refused = c.managed())
        return rejected(*refused);
    return settle(export_session(*id, *c.state), domain::serialize_export_result);
}

// ---- selection ----

Answer run_capture_selection(Context& c) {
    auto trigger = c.read_optional<domain::CaptureTrigger>("trigger");
    // Refuses a trigger that is present but cannot be read. The manifest lets it be absent or
    // null, and that is not a failure here.
    if (!trigger)
        return rejected(trigger.error());
    if (auto refused = c.managed())
        return rejected(*refused);
    return settle_selection(capture_selection(*trigger, *c.state, *c.selection),
                            domain::serialize_selection_captured);
}

Answer run_replace_selection(Context& c) {
    // Arguments are read one at a time, so when both are unreadable the refusal is about
    // selectionId.
    auto id = c.read<json::Uuid>("selectionId");
    if (!id)
        return rejected(id.error());
    auto text = c.read<std::string>("text");
    if (!text)
        return rejected(text.error());
    if (auto refused = c.managed())
        return rejected(*refused);
    return settle_selection(replace_selection(*id, std::move(*text), *c.state, *c.selection),
                            domain::serialize_replace_result);
}

Answer run_copy_text(Context& c) {
    auto text = c.read<std::string>("text");
    if (!text)
        return rejected(text.error());
    if (auto refused = c.managed())
        return rejected(*refused);
    return settle_selection(copy_text(std::move(*text), *c.selection), write_null);
}

// ---- windows and the application ----

Answer run_show_chat(Context& c) {
    // The window commands declare no managed values and so skip managed(). They rely on the shell
    // pointer, which dispatch_command supplies; their rows must stay without off_loop.
    return settle(c.shell->show_chat(), write_null);
}

Answer run_hide_chat_to_tray(Context& c) {
    return settle(c.shell->hide_chat_to_tray(), write_null);
}

Answer run_hide_toolbar(Context& c) {
    return settle(c.shell->hide_toolbar(), write_null);
}

// The loop has been asked to end (or restart) before the call is answered.
Answer run_exit_application(Context& c) {
    c.shell->exit_application();
    return std::string(null_text);
}

Answer run_restart_application(Context& c) {
    c.shell->restart_application();
    return std::string(null_text);
}

using Handler = Answer (*)(Context&);

// The rows keep spans of these arrays, not copies, so the arrays need static lifetime. The order
// of the elements is the order of the check.
constexpr Managed state_only[] = {Managed::State};
constexpr Managed selection_only[] = {Managed::Selection};
constexpr Managed state_and_selection[] = {Managed::State, Managed::Selection};
constexpr Managed desktop_only[] = {Managed::Desktop};

// Plain constant data: the names and thread names are literals and needs is a view, so a row owns
// nothing.
struct Command {
    std::string_view name;
    Handler handler;
    // The managed values the body uses, in the order they are checked.
    std::span<const Managed> needs;
    // A task's thread name; null for a command that runs on the main loop.
    const char* task_thread = nullptr;
    // Whether the body only reads what a store holds, under the store's own
    // lock, and so may run on any thread (see dispatch_off_loop).
    bool off_loop = false;
};

// The commands in the manifest's order (which also says which argument
// carries a secret, and which command no page calls).
constexpr std::array<Command, command_count> command_table{{
    {"list_actions", run_list_actions, state_only},
    {"reset_actions", run_reset_actions, state_only},
    {"get_settings", run_get_settings, state_only},
    {"save_settings", run_save_settings, state_only},
    {"exclude_application", run_exclude_application, state_only},
    {"list_models", run_list_models, state_only},
    {"list_running_applications", run_list_running_applications, desktop_only},
    {"clipboard_diagnostics", run_clipboard_diagnostics, desktop_only},
    {"discover_models", run_discover_models, state_only, "velnara-discover-models"},
    {"set_model_credential", run_set_model_credential, state_only},
    {"delete_model_credential", run_delete_model_credential, state_only},
    {"send_chat", run_send_chat, state_only, "velnara-send-chat"},
    {"cancel_request", run_cancel_request, state_only},
    {"cancel_session", run_cancel_session, state_only},
    {"list_history", run_list_history, state_only, nullptr, true},
    {"load_session", run_load_session, state_only},
    {"upsert_session", run_upsert_session, state_only},
    {"delete_session", run_delete_session, state_only},
    {"clear_history", run_clear_history, state_only},
    {"export_session", run_export_session, state_only},
    {"capture_selection", run_capture_selection, state_and_selection},
    {"replace_selection", run_replace_selection, state_and_selection},
    {"copy_text", run_copy_text, selection_only},
    {"show_chat", run_show_chat, {}},
    {"hide_chat_to_tray", run_hide_chat_to_tray, {}},
    {"hide_toolbar", run_hide_toolbar, {}},
    {"exit_application", run_exit_application, {}},
    {"restart_application", run_restart_application, {}},
}};

// The table serves exactly the manifest's commands, in its order, and each
// secret argument is one of its command's arguments.
static_assert(
    [] {
        // Evaluated while compiling, so a mismatch stops the build. Two swapped rows fail at the
        // first of them, and a forgotten row leaves an empty name at the end that matches no named
        // command.
        for (std::size_t i = 0; i < command_count; ++i) {
            const CommandSpec& spec = command_manifest[i];
            if (command_table[i].name != spec.name)
                return false;
            // A misspelled secret argument would match no key in Context::read, and the wipe would
            // silently not happen.
            if (!spec.secret_argument.empty() && spec.argument(spec.secret_argument) == nullptr)
                return false;
        }
        return true;
    }(),
    "the command table and web/src/bridge/commands.json differ");

// Compares exact names and returns the table's own element, not a copy; run() depends on that.
// Null means the name is unknown.
const Command* find_command(std::string_view name) {
    for (const Command& command : command_table) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}

void run(Host& host, ShellPort* shell, const Command& command, CommandCall& call) {
    // The row's distance from the start of the table is its manifest index: get_settings is the
    // third row, so index 2 picks command_manifest[2]. The reference must therefore be to an
    // element of command_table.
    const CommandSpec& spec = command_manifest[&command - command_table.data()];
    Context context{host, shell, call, command.needs, spec, {}, {}, {}};
    // The handler returns its answer instead of sending it, so the reply is used once, here,
    // whichever way the handler ended.
    Answer result = command.handler(context);
    if (result) {
        call.reply.resolve(std::move(*result));
    } else {
        call.reply.reject(std::move(result.error()));
    }
}

}  // namespace

// The views refer to the string literals in the table, so they stay valid for the whole run of the
// program.
const std::array<std::string_view, command_count> command_names = [] {
    std::array<std::string_view, command_count> names;
    for (std::size_t i = 0; i < command_table.size(); ++i)
        names[i] = command_table[i].name;
    return names;
}();

bool dispatch_command(Host& host, ShellPort& shell, CommandCall call) {
    const Command* command = find_command(call.name);
    // False means the name is unknown and no reply has been given through this call.
    if (command == nullptr)
        return false;
    if (command->task_thread == nullptr) {
        // Here the answer has been given by the time true is returned.
        run(host, &shell, *command, call);
        return true;
    }
    // Detached from the caller: the task reads its arguments itself and
    // answers when its work has ended.
    command_tasks(host)->start(command->task_thread,
                               [&host, &shell, command, call = std::move(call)]() mutable {
                                   // The task holds host and shell by reference, so both must
                                   // outlive it; wait_for_command_tasks exists for that. The call
                                   // is owned by the lambda, which is mutable because handlers may
                                   // wipe arguments and the reply is used up.
                                   run(host, &shell, *command, call);
                               });
    // For a task, true says that the work was handed over, not that it has ended or succeeded.
    return true;
}

// An unknown name gives false, so it can be asked about any name before dispatch_off_loop is used.
bool serves_off_loop(std::string_view name) {
    const Command* command = find_command(name);
    return command != nullptr && command->off_loop;
}

void dispatch_off_loop(Host& host, CommandCall call) {
    const Command* command = find_command(call.name);
    // Returns without answering, so callers should ask serves_off_loop first. Other handlers may
    // need the main loop or the shell.
    if (command == nullptr || !command->off_loop)
        return;
    // The shell is passed as null, so a row marked off_loop must have a handler that does not
    // touch it. list_history, the one so marked, uses just the state.
    run(host, nullptr, *command, call);
}

std::shared_ptr<TaskRunner> command_tasks(Host& host) {
    // Without the lock two threads could both find no runner and each make one; tasks started on
    // the one that is not registered would then be missed by wait_for_command_tasks.
    static std::mutex creation;  // the lookup and the registration go together
    std::lock_guard lock(creation);
    auto runner = host.state().get<TaskRunner>();
    if (!runner) {
        runner = std::make_shared<TaskRunner>();
        // The host's state shares ownership, so later calls find the same runner.
        host.state().manage(runner);
    }
    return runner;
}

void wait_for_command_tasks(Host& host) {
    // Looks the runner up without creating one: if none is registered there is nothing to wait
    // for. Calling this from a task would make the task wait for itself.
    if (auto runner = host.state().get<TaskRunner>())
        runner->wait_all();
}

}  // namespace velnara::commands
