#include "commands/dispatch.hpp"

#include <expected>
#include <mutex>
#include <string>
#include <unordered_map>

#include "commands/app_state.hpp"
#include "commands/chat_commands.hpp"
#include "commands/command_error.hpp"
#include "commands/credential_commands.hpp"
#include "commands/history_commands.hpp"
#include "commands/host_event_sink.hpp"
#include "commands/selection_commands.hpp"
#include "commands/settings_commands.hpp"
#include "domain/action_template.hpp"
#include "domain/chat_records.hpp"
#include "domain/model_profile.hpp"
#include "domain/session.hpp"
#include "domain/settings_document.hpp"
#include "framework/arguments.hpp"
#include "json/writer.hpp"
#include "platform/os/platform.hpp"
#include "platform/windows/selection_runtime.hpp"
#include "services/credentials/secret_buffer.hpp"
#include "shell/window_control.hpp"

namespace velnara::commands {

const std::array<std::string_view, 28> command_names{
    "list_actions",
    "reset_actions",
    "get_settings",
    "save_settings",
    "exclude_application",
    "list_models",
    "list_running_applications",
    "clipboard_diagnostics",
    "discover_models",
    "set_model_credential",
    "delete_model_credential",
    "send_chat",
    "cancel_request",
    "cancel_session",
    "list_history",
    "load_session",
    "upsert_session",
    "delete_session",
    "clear_history",
    "export_session",
    "capture_selection",
    "replace_selection",
    "copy_text",
    "show_chat",
    "hide_chat_to_tray",
    "hide_toolbar",
    "exit_application",
    "restart_application",
};

namespace {

using framework::CommandCall;
using framework::Host;

// The JSON text a call is resolved with, or the one it is rejected with.
using Answer = std::expected<std::string, std::string>;

Answer rejected(framework::Rejection rejection) { return std::unexpected(std::move(rejection.json_text)); }

constexpr std::string_view null_text = "null";

std::string bool_text(bool b) { return b ? "true" : "false"; }

// A body's CommandError becomes the call's rejection; a success is written.
template <class T, class Write>
Answer settle(std::expected<T, CommandError> result, Write write) {
    if (!result) return std::unexpected(json::to_text(command_error_to_ipc(std::move(result.error()))));
    if constexpr (std::is_void_v<T>) {
        return write();
    } else {
        return write(*result);
    }
}

// The same for the two tasks.
template <class T, class Write>
Answer settle_async(std::expected<T, CommandError> result, Write write) {
    if (!result) return std::unexpected(json::to_text(async_command_error_to_ipc(std::move(result.error()))));
    return write(*result);
}

// The selection commands answer their SelectionUnavailable instead.
template <class T, class Write>
Answer settle_selection(std::expected<T, domain::SelectionUnavailable> result, Write write) {
    if (!result) return std::unexpected(json::to_text(selection_error_to_ipc(std::move(result.error()))));
    if constexpr (std::is_void_v<T>) {
        return write();
    } else {
        return write(*result);
    }
}

constexpr auto write_null = [](auto&&...) { return std::string(null_text); };

// Secrets typed by the user travel in these arguments; once read, the call's
// copy of every text in them is overwritten.
void wipe_texts(json::Value& v) {
    if (v.is_string()) {
        credentials::wipe_string(v.as_string());
    } else if (v.is_array()) {
        for (json::Value& e : v.as_array()) wipe_texts(e);
    } else if (v.is_object()) {
        for (json::Member& m : v.as_object()) wipe_texts(m.value);
    }
}

void wipe_argument(CommandCall& call, std::string_view key) {
    auto* args = std::get_if<json::Value>(&call.arguments);
    if (!args || !args->is_object()) return;
    for (json::Member& m : args->as_object()) {
        if (m.key == key) wipe_texts(m.value);
    }
}

// ---- settings and actions ----

Answer run_list_actions(Host& host, CommandCall& call) {
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) return rejected(state.error());
    return settle(list_actions(**state), domain::serialize_action_list);
}

Answer run_reset_actions(Host& host, CommandCall& call) {
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) return rejected(state.error());
    return settle(reset_actions(**state), domain::serialize_action_list);
}

Answer run_get_settings(Host& host, CommandCall& call) {
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) return rejected(state.error());
    return settle(get_settings(**state), domain::serialize_settings_reply);
}

Answer run_save_settings(Host& host, CommandCall& call) {
    auto settings = framework::read_argument<domain::AppSettings>(call, "settings");
    if (!settings) return rejected(settings.error());
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) return rejected(state.error());
    return settle(save_settings(std::move(*settings), host, **state), domain::serialize_settings_reply);
}

Answer run_exclude_application(Host& host, CommandCall& call) {
    auto executable = framework::read_argument<std::string>(call, "executable");
    if (!executable) return rejected(executable.error());
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) return rejected(state.error());
    return settle(exclude_application(*executable, **state),
                  [](const std::vector<std::string>& list) { return json::write(list); });
}

Answer run_list_models(Host& host, CommandCall& call) {
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) return rejected(state.error());
    return settle(list_models(**state), domain::serialize_model_list);
}

// The capture layer's operating system, which on this platform is handed in
// at start-up rather than being a global facility.
Answer run_list_running_applications(Host& host, CommandCall& call) {
    auto platform = framework::injected<os::Platform>(host, call, "platform");
    if (!platform) return rejected(platform.error());
    return domain::serialize_running_applications(list_running_applications(**platform));
}

Answer run_clipboard_diagnostics(Host& host, CommandCall& call) {
    auto platform = framework::injected<os::Platform>(host, call, "platform");
    if (!platform) return rejected(platform.error());
    return domain::serialize_diagnostics_report(clipboard_diagnostics(**platform));
}

// ---- models and credentials ----

Answer run_discover_models(Host& host, CommandCall& call) {
    auto request = framework::read_argument<domain::DiscoverModelsRequest>(call, "request");
    wipe_argument(call, "request");
    if (!request) return rejected(request.error());
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) {
        if (request->credential) credentials::wipe_string(*request->credential);
        return rejected(state.error());
    }
    return settle_async(discover_models(std::move(*request), **state),
                        [](const std::vector<std::string>& ids) { return json::write(ids); });
}

Answer run_set_model_credential(Host& host, CommandCall& call) {
    auto request = framework::read_argument<domain::SetCredentialRequest>(call, "request");
    wipe_argument(call, "request");
    if (!request) return rejected(request.error());
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) {
        credentials::wipe_string(request->secret);
        return rejected(state.error());
    }
    return settle(set_model_credential(std::move(*request), **state), domain::serialize_credential_status);
}

Answer run_delete_model_credential(Host& host, CommandCall& call) {
    auto id = framework::read_argument<json::Uuid>(call, "modelProfileId");
    if (!id) return rejected(id.error());
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) return rejected(state.error());
    return settle(delete_model_credential(*id, **state), domain::serialize_credential_status);
}

// ---- chat ----

Answer run_send_chat(Host& host, CommandCall& call) {
    auto request = framework::read_argument<domain::SendChatRequest>(call, "request");
    if (!request) return rejected(request.error());
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) return rejected(state.error());
    auto sink = std::make_shared<HostEventSink>(host);
    return settle_async(send_chat(std::move(*request), std::move(sink), **state), domain::serialize_chat_result);
}

Answer run_cancel_request(Host& host, CommandCall& call) {
    auto id = framework::read_argument<json::Uuid>(call, "requestId");
    if (!id) return rejected(id.error());
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) return rejected(state.error());
    return bool_text((*state)->ai->cancel_request(*id));
}

Answer run_cancel_session(Host& host, CommandCall& call) {
    auto id = framework::read_argument<json::Uuid>(call, "sessionId");
    if (!id) return rejected(id.error());
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) return rejected(state.error());
    return std::to_string((*state)->ai->cancel_session(*id));
}

// ---- history ----

Answer run_list_history(Host& host, CommandCall& call) {
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) return rejected(state.error());
    return settle(list_history(**state), domain::serialize_session_summaries);
}

Answer run_load_session(Host& host, CommandCall& call) {
    auto id = framework::read_argument<json::Uuid>(call, "sessionId");
    if (!id) return rejected(id.error());
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) return rejected(state.error());
    return settle(load_session(*id, **state), [](const std::optional<domain::Session>& session) {
        return session ? domain::serialize_session(*session) : std::string(null_text);
    });
}

Answer run_upsert_session(Host& host, CommandCall& call) {
    auto session = framework::read_argument<domain::Session>(call, "session");
    if (!session) return rejected(session.error());
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) return rejected(state.error());
    return settle(upsert_session(*session, **state), write_null);
}

Answer run_delete_session(Host& host, CommandCall& call) {
    auto id = framework::read_argument<json::Uuid>(call, "sessionId");
    if (!id) return rejected(id.error());
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) return rejected(state.error());
    return settle(delete_session(*id, **state), bool_text);
}

Answer run_clear_history(Host& host, CommandCall& call) {
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) return rejected(state.error());
    return settle(clear_history(**state), write_null);
}

Answer run_export_session(Host& host, CommandCall& call) {
    auto id = framework::read_argument<json::Uuid>(call, "sessionId");
    if (!id) return rejected(id.error());
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) return rejected(state.error());
    return settle(export_session(*id, **state), domain::serialize_export_result);
}

// ---- selection ----

Answer run_capture_selection(Host& host, CommandCall& call) {
    auto trigger = framework::read_optional_argument<domain::CaptureTrigger>(call, "trigger");
    if (!trigger) return rejected(trigger.error());
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) return rejected(state.error());
    auto selection = framework::injected<capture::SelectionRuntime>(host, call, "selection");
    if (!selection) return rejected(selection.error());
    return settle_selection(capture_selection(*trigger, **state, **selection), domain::serialize_selection_captured);
}

Answer run_replace_selection(Host& host, CommandCall& call) {
    auto id = framework::read_argument<json::Uuid>(call, "selectionId");
    if (!id) return rejected(id.error());
    auto text = framework::read_argument<std::string>(call, "text");
    if (!text) return rejected(text.error());
    auto state = framework::injected<AppState>(host, call, "state");
    if (!state) return rejected(state.error());
    auto selection = framework::injected<capture::SelectionRuntime>(host, call, "selection");
    if (!selection) return rejected(selection.error());
    return settle_selection(replace_selection(*id, std::move(*text), **state, **selection),
                            domain::serialize_replace_result);
}

Answer run_copy_text(Host& host, CommandCall& call) {
    auto text = framework::read_argument<std::string>(call, "text");
    if (!text) return rejected(text.error());
    auto selection = framework::injected<capture::SelectionRuntime>(host, call, "selection");
    if (!selection) return rejected(selection.error());
    return settle_selection(copy_text(std::move(*text), **selection), write_null);
}

// ---- windows and the application ----

Answer run_show_chat(Host& host, CommandCall&) { return settle(shell::show_chat(host), write_null); }

Answer run_hide_chat_to_tray(Host& host, CommandCall&) { return settle(shell::hide_chat_to_tray(host), write_null); }

Answer run_hide_toolbar(Host& host, CommandCall&) { return settle(shell::hide_toolbar(host), write_null); }

// The loop has been asked to end (or restart) before the call is answered.
Answer run_exit_application(Host& host, CommandCall&) {
    shell::exit_application(host);
    return std::string(null_text);
}

Answer run_restart_application(Host& host, CommandCall&) {
    shell::restart_application(host);
    return std::string(null_text);
}

using Handler = Answer (*)(Host&, CommandCall&);

struct Command {
    Handler handler;
    // A task's thread name; null for a command that runs on the main loop.
    const char* task_thread = nullptr;
};

const std::unordered_map<std::string_view, Command>& command_table() {
    static const std::unordered_map<std::string_view, Command> table{
        {"list_actions", {run_list_actions}},
        {"reset_actions", {run_reset_actions}},
        {"get_settings", {run_get_settings}},
        {"save_settings", {run_save_settings}},
        {"exclude_application", {run_exclude_application}},
        {"list_models", {run_list_models}},
        {"list_running_applications", {run_list_running_applications}},
        {"clipboard_diagnostics", {run_clipboard_diagnostics}},
        {"discover_models", {run_discover_models, "velnara-discover-models"}},
        {"set_model_credential", {run_set_model_credential}},
        {"delete_model_credential", {run_delete_model_credential}},
        {"send_chat", {run_send_chat, "velnara-send-chat"}},
        {"cancel_request", {run_cancel_request}},
        {"cancel_session", {run_cancel_session}},
        {"list_history", {run_list_history}},
        {"load_session", {run_load_session}},
        {"upsert_session", {run_upsert_session}},
        {"delete_session", {run_delete_session}},
        {"clear_history", {run_clear_history}},
        {"export_session", {run_export_session}},
        {"capture_selection", {run_capture_selection}},
        {"replace_selection", {run_replace_selection}},
        {"copy_text", {run_copy_text}},
        {"show_chat", {run_show_chat}},
        {"hide_chat_to_tray", {run_hide_chat_to_tray}},
        {"hide_toolbar", {run_hide_toolbar}},
        {"exit_application", {run_exit_application}},
        {"restart_application", {run_restart_application}},
    };
    return table;
}

void answer(const CommandCall& call, Answer result) {
    if (result) {
        call.reply.resolve(std::move(*result));
    } else {
        call.reply.reject(std::move(result.error()));
    }
}

}  // namespace

bool dispatch_command(Host& host, CommandCall call) {
    const auto& table = command_table();
    auto it = table.find(std::string_view(call.name));
    if (it == table.end()) return false;
    const Command command = it->second;
    if (command.task_thread == nullptr) {
        answer(call, command.handler(host, call));
        return true;
    }
    // Detached from the caller: the task reads its arguments itself and
    // answers when its work has ended.
    command_tasks(host)->start(command.task_thread, [&host, command, call = std::move(call)]() mutable {
        answer(call, command.handler(host, call));
    });
    return true;
}

std::shared_ptr<TaskRunner> command_tasks(Host& host) {
    static std::mutex creation;  // the lookup and the registration go together
    std::lock_guard lock(creation);
    auto runner = host.state().get<TaskRunner>();
    if (!runner) {
        runner = std::make_shared<TaskRunner>();
        host.state().manage(runner);
    }
    return runner;
}

void wait_for_command_tasks(Host& host) {
    if (auto runner = host.state().get<TaskRunner>()) runner->wait_all();
}

}  // namespace velnara::commands
