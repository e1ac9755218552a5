/*
 * Builds the failure records the commands answer with and turns them into JSON for the page. The
 * named constructors go through two small helpers that pair a code with a text, and the
 * to_command_error overloads map lower-layer errors onto those constructors. Detail is lost on
 * purpose of the mapping: a page sees a code, a fixed message and sometimes a reason, not the
 * underlying error. Selection failures are a separate record with their own helper and conversion.
 */
#include "commands/command_error.hpp"

namespace velnara::commands {
namespace {

// Copies the text into the record, so the view need not outlive the call. The reason starts
// absent; the credential overload below fills it in afterwards.
CommandError make(CommandErrorCode code, std::string_view message) {
    return CommandError{code, std::string(message), std::nullopt};
}

// Many unrelated refusals share this code, so a page can tell them apart by the message alone.
CommandError invalid(std::string_view message) {
    return make(CommandErrorCode::InvalidInput, message);
}

// The last member, the diagnostic, is left absent.
domain::SelectionUnavailable unavailable(domain::SelectionUnavailableReason reason,
                                         std::string_view message) {
    return domain::SelectionUnavailable{reason, std::string(message), std::nullopt};
}

}  // namespace

CommandError CommandError::settings_unavailable() {
    return make(CommandErrorCode::SettingsUnavailable, "Settings could not be loaded or saved.");
}

CommandError CommandError::credential_unavailable() {
    return make(CommandErrorCode::CredentialUnavailable,
                "The model credential could not be updated.");
}

CommandError CommandError::credential_unavailable(credentials::CredentialError error) {
    // Starting from the plain overload keeps code and message the same with or without a reason.
    // Locked, for example, gives the same text plus the reason "locked" in JSON; an error that
    // matches neither branch leaves the reason out.
    CommandError failure = credential_unavailable();
    if (error == credentials::CredentialError::NoService)
        failure.reason = CredentialFailureReason::NoService;
    else if (error == credentials::CredentialError::Locked)
        failure.reason = CredentialFailureReason::Locked;
    return failure;
}

CommandError CommandError::history_unavailable() {
    return make(CommandErrorCode::HistoryUnavailable, "Conversation history is unavailable.");
}

CommandError CommandError::conversation_not_found() {
    return invalid("The selected conversation does not exist.");
}

CommandError CommandError::invalid_shortcut() {
    return invalid("快捷键格式无效，请同时按下 Ctrl、Alt 或 Super 键和另一个按键。");
}

CommandError CommandError::shortcut_unavailable() {
    return invalid("该快捷键不可用，可能已被其他应用占用。");
}

CommandError CommandError::invalid_application() {
    return invalid("请选择有效的应用程序。");
}

CommandError CommandError::toolbar_unavailable() {
    return invalid("The selection toolbar is unavailable.");
}

CommandError CommandError::toolbar_not_hidden() {
    return invalid("The selection toolbar could not be hidden.");
}

CommandError CommandError::chat_window_unavailable() {
    return invalid("The chat window is unavailable.");
}

CommandError CommandError::chat_window_not_shown() {
    return invalid("The chat window could not be shown.");
}

CommandError CommandError::chat_window_not_hidden() {
    return invalid("The chat window could not be hidden.");
}

CommandError CommandError::empty_credential() {
    return invalid("The credential cannot be empty.");
}

CommandError CommandError::credential_not_used() {
    return invalid("This model does not use a stored credential.");
}

CommandError CommandError::model_not_found() {
    return invalid("The selected model does not exist.");
}

CommandError CommandError::empty_chat_request() {
    return invalid("A chat request needs at least one message.");
}

CommandError CommandError::invalid_model() {
    return invalid("The selected model is invalid.");
}

CommandError CommandError::invalid_custom_headers() {
    return invalid("自定义请求头无效。");
}

// The one constructor here that takes its text from the caller. To keep messages fixed, pass the
// result of ai::command_text, as the AiError conversion does.
CommandError CommandError::ai_unavailable(std::string_view command_text) {
    return make(CommandErrorCode::AiUnavailable, command_text);
}

// Carries no reason, so a failed read of a secret looks the same to the page whether the store was
// locked or had no service.
CommandError credential_update_error() {
    return CommandError::credential_unavailable();
}

CommandError to_command_error(settings::SettingsError error) {
    // The flags are refreshed from the credential store on every read and write.
    if (error == settings::SettingsError::CredentialUnavailable)
        return CommandError::credential_unavailable();
    // The remaining settings errors share one answer, whether a load or a save failed.
    return CommandError::settings_unavailable();
}

// The error value is ignored, so history failures cannot be told apart by the page.
CommandError to_command_error(history::HistoryError) {
    return CommandError::history_unavailable();
}

CommandError to_command_error(credentials::CredentialError error) {
    return CommandError::credential_unavailable(error);
}

// Reads just the kind; whatever else the AI error holds does not reach the page.
CommandError to_command_error(const ai::AiError& error) {
    return CommandError::ai_unavailable(ai::command_text(error.kind));
}

// The member names and the spelling of the codes come from the RecordSpec and EnumSpec in the
// header. A new enumerator needs its name added there at the same position.
json::Value command_error_to_ipc(CommandError error) {
    return json::to_value(error);
}

json::Value async_command_error_to_ipc(CommandError error) {
    return command_error_to_ipc(std::move(error));
}

// Uses the domain's own conversion instead of the record description, which is how this value gets
// its own member order.
json::Value selection_error_to_ipc(domain::SelectionUnavailable failure) {
    return domain::selection_unavailable_to_value(failure);
}

// The page can test the reason ReplacementUnavailable; the text is there to be shown.
domain::SelectionUnavailable no_replacement_text() {
    return unavailable(domain::SelectionUnavailableReason::ReplacementUnavailable,
                       "There is no generated text to replace the selection with.");
}

domain::SelectionUnavailable no_text_to_copy() {
    return unavailable(domain::SelectionUnavailableReason::ClipboardUnavailable,
                       "There is no text to copy.");
}

}  // namespace velnara::commands
