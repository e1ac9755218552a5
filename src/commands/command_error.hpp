#pragma once
// The one failure record of the commands, and the conversion of every
// failure a command answers with into the value its page call rejects with.
//
// A CommandError's message is always one of the fixed texts below, never a
// lower layer's error text: the named constructors are the only way the
// command layer makes one.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "domain/capture_records.hpp"
#include "json/read.hpp"
#include "services/ai/ai_error.hpp"
#include "services/credentials/credential_store.hpp"
#include "services/history/history_store.hpp"
#include "services/settings/settings_store.hpp"

namespace velnara::commands {

enum class CommandErrorCode {
    InvalidInput,           // refused input, a thing that does not exist, a failed window operation
    SettingsUnavailable,    // the settings file cannot be read, parsed, checked or written
    CredentialUnavailable,  // the credential store failed
    HistoryUnavailable,     // the history database failed
    AiUnavailable,          // an AI request failed, whatever the kind
};

// Why the credential store could not keep a key, where the user can do
// something about it; the pages add their own hint to the message.
enum class CredentialFailureReason {
    NoService,  // nothing provides the store (no keyring service running)
    Locked,     // the store stayed locked (the unlock was refused or dismissed)
};

struct CommandError {
    CommandErrorCode code = CommandErrorCode::InvalidInput;
    std::string message;
    // Only on credentialUnavailable, and only for the reasons above; absent
    // from the page's value otherwise.
    std::optional<CredentialFailureReason> reason;

    friend bool operator==(const CommandError&, const CommandError&) = default;

    // settingsUnavailable
    static CommandError settings_unavailable();  // "Settings could not be loaded or saved."
    // credentialUnavailable
    static CommandError credential_unavailable();  // "The model credential could not be updated."
    // The same, with the store's reason when it has one.
    static CommandError credential_unavailable(credentials::CredentialError error);
    // historyUnavailable
    static CommandError history_unavailable();  // "Conversation history is unavailable."
    // invalidInput
    static CommandError conversation_not_found();   // export of an id that is not stored
    static CommandError invalid_shortcut();         // the shortcut text is refused
    static CommandError shortcut_unavailable();     // the shortcut cannot be registered
    static CommandError invalid_application();      // exclude_application's text is refused
    static CommandError toolbar_unavailable();      // no toolbar window
    static CommandError toolbar_not_hidden();       // hiding the toolbar failed
    static CommandError chat_window_unavailable();  // no chat window
    static CommandError chat_window_not_shown();    // showing or focusing it failed
    static CommandError chat_window_not_hidden();   // hiding it failed
    static CommandError empty_credential();         // set_model_credential with a blank secret
    static CommandError credential_not_used();      // the profile does not use a stored credential
    static CommandError model_not_found();          // no profile with that id
    static CommandError empty_chat_request();       // a chat request without messages
    static CommandError invalid_model();            // the chosen profile cannot be used
    static CommandError invalid_custom_headers();   // discover_models with refused headers
    // aiUnavailable, with the fixed command text of the AI failure's kind.
    static CommandError ai_unavailable(std::string_view command_text);
};

// The failure of reading a model's secret in send_chat and discover_models.
CommandError credential_update_error();

// Every lower layer's failure as the command error it answers with.
CommandError to_command_error(settings::SettingsError error);
CommandError to_command_error(history::HistoryError error);
CommandError to_command_error(credentials::CredentialError error);
CommandError to_command_error(const ai::AiError& error);

// A store's result with its failure as the command error.
template <class T, class E>
[[nodiscard]] std::expected<T, CommandError> or_command_error(std::expected<T, E> result) {
    if (!result)
        return std::unexpected(to_command_error(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// The rejection value of a failed call: a JSON object whose members are sent
// sorted by name ("code", "message", and "reason" when there is one). Should the record not be
// expressible as JSON, the value is a JSON string holding the writer's complaint instead.
json::Value command_error_to_ipc(CommandError error);
// The same for send_chat and discover_models, which answer from a task.
json::Value async_command_error_to_ipc(CommandError error);
// The rejection of capture_selection, replace_selection and copy_text:
// "diagnostic", "message", "reason" in that order, unlike the event payload.
json::Value selection_error_to_ipc(domain::SelectionUnavailable failure);

// The capture failures the command layer makes itself; none has a diagnostic.
domain::SelectionUnavailable no_replacement_text();  // replace_selection with an empty text
domain::SelectionUnavailable no_text_to_copy();      // copy_text with an empty text

}  // namespace velnara::commands

namespace velnara::json {

template <>
struct EnumSpec<commands::CommandErrorCode> {
    static constexpr std::array<std::string_view, 5> names{"invalidInput", "settingsUnavailable",
                                                           "credentialUnavailable",
                                                           "historyUnavailable", "aiUnavailable"};
};

template <>
struct EnumSpec<commands::CredentialFailureReason> {
    static constexpr std::array<std::string_view, 2> names{"noService", "locked"};
};

template <>
struct RecordSpec<commands::CommandError> {
    using R = commands::CommandError;
    static constexpr std::string_view description = "struct CommandError";
    static constexpr std::array fields{
        field<&R::code>("code"),
        field<&R::message>("message"),
        field<&R::reason>("reason", Presence::Nullable, Emit::OmitWhenAbsent),
    };
};

}  // namespace velnara::json
