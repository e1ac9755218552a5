/*
 * Checks the JSON that the commands' failures are turned into for the pages. A table pairs
 * finished CommandError values with their code and text and puts them through the direct writer
 * and both converters, which must agree. The next test adds the reason that some credential store
 * failures carry. Selection failures are then checked in two forms, a rejection with sorted keys
 * and an event with keys in declaration order, and the last test feeds bytes that are not UTF-8 to
 * both kinds of failure.
 */
#include <gtest/gtest.h>

#include "capture/capture_failures.hpp"
#include "commands/command_error.hpp"

namespace velnara::commands {
namespace {

TEST(CommandError, EveryFixedFailureHasItsCodeAndText) {
    struct Case {
        CommandError error;
        const char* code;
        const char* message;
    };
    // Many rows share the code invalidInput and differ only in the message, so there the text
    // alone tells a page what went wrong. credential_update_error() must come out the same as
    // credential_unavailable(), and ai_unavailable() passes on the text given by its caller.
    const Case cases[] = {
        {CommandError::settings_unavailable(), "settingsUnavailable",
         "Settings could not be loaded or saved."},
        {CommandError::credential_unavailable(), "credentialUnavailable",
         "The model credential could not be updated."},
        {credential_update_error(), "credentialUnavailable",
         "The model credential could not be updated."},
        {CommandError::history_unavailable(), "historyUnavailable",
         "Conversation history is unavailable."},
        {CommandError::conversation_not_found(), "invalidInput",
         "The selected conversation does not exist."},
        {CommandError::invalid_shortcut(), "invalidInput",
         "快捷键格式无效，请同时按下 Ctrl、Alt 或 Super 键和另一个按键。"},
        {CommandError::shortcut_unavailable(), "invalidInput",
         "该快捷键不可用，可能已被其他应用占用。"},
        {CommandError::invalid_application(), "invalidInput", "请选择有效的应用程序。"},
        {CommandError::toolbar_unavailable(), "invalidInput",
         "The selection toolbar is unavailable."},
        {CommandError::toolbar_not_hidden(), "invalidInput",
         "The selection toolbar could not be hidden."},
        {CommandError::chat_window_unavailable(), "invalidInput",
         "The chat window is unavailable."},
        {CommandError::chat_window_not_shown(), "invalidInput",
         "The chat window could not be shown."},
        {CommandError::chat_window_not_hidden(), "invalidInput",
         "The chat window could not be hidden."},
        {CommandError::empty_credential(), "invalidInput", "The credential cannot be empty."},
        {CommandError::credential_not_used(), "invalidInput",
         "This model does not use a stored credential."},
        {CommandError::model_not_found(), "invalidInput", "The selected model does not exist."},
        {CommandError::empty_chat_request(), "invalidInput",
         "A chat request needs at least one message."},
        {CommandError::invalid_model(), "invalidInput", "The selected model is invalid."},
        {CommandError::invalid_custom_headers(), "invalidInput", "自定义请求头无效。"},
        {CommandError::ai_unavailable("The request was cancelled."), "aiUnavailable",
         "The request was cancelled."},
    };
    for (const Case& c : cases) {
        // The expected text is joined without escaping, which works because the codes and messages
        // in the table hold no quotes, backslashes or control characters. A row that needed
        // escaping would have to spell it out in its message.
        const std::string expected =
            std::string(R"({"code":")") + c.code + R"(","message":")" + c.message + R"("})";
        EXPECT_EQ(json::write(c.error), expected);
        // The rejection value: "code" sorts before "message", so the text is the same.
        const json::Value sync = command_error_to_ipc(c.error);
        EXPECT_EQ(json::to_text(sync), expected);
        // Compared as values rather than text: the asynchronous form must give the same object as
        // the synchronous one.
        EXPECT_EQ(async_command_error_to_ipc(c.error), sync);
    }
}

// The credential store's reason, where the user can act on it, follows the
// fixed text as a third member; the other failures keep their two.
TEST(CommandError, CredentialFailuresCarryTheStoresReason) {
    using credentials::CredentialError;
    // An empty string means that no third member is expected: Unavailable and InvalidKey give the
    // plain two-member object, while NoService ends it with ,"reason":"noService"}.
    const std::pair<CredentialError, const char*> cases[] = {
        {CredentialError::NoService, R"(,"reason":"noService")"},
        {CredentialError::Locked, R"(,"reason":"locked")"},
        {CredentialError::Unavailable, ""},
        {CredentialError::InvalidKey, ""},
    };
    for (const auto& [error, reason] : cases) {
        const std::string expected = std::string(R"({"code":"credentialUnavailable","message":")"
                                                 R"(The model credential could not be updated.")") +
                                     reason + "}";
        EXPECT_EQ(json::to_text(command_error_to_ipc(to_command_error(error))), expected);
    }
}

TEST(CommandError, SelectionFailureRejectsSortedWhileItsEventKeepsDeclarationOrder) {
    const domain::SelectionUnavailable failure{
        domain::SelectionUnavailableReason::ClipboardUnavailable, "The clipboard is busy.",
        domain::CaptureDiagnostic{domain::ClipboardPhase::ReadOpen,
                                  domain::format_native_code(0x800401D0)}};
    // Sorting applies at both levels: diagnostic, message, reason outside, and nativeCode before
    // phase inside. The same failure written as an event below starts with reason and puts phase
    // first.
    EXPECT_EQ(
        json::to_text(selection_error_to_ipc(failure)),
        R"({"diagnostic":{"nativeCode":"0x800401D0","phase":"readOpen"},"message":"The clipboard is busy.",)"
        R"("reason":"clipboardUnavailable"})");
    EXPECT_EQ(domain::serialize_selection_unavailable(failure),
              R"({"reason":"clipboardUnavailable","message":"The clipboard is busy.",)"
              R"("diagnostic":{"phase":"readOpen","nativeCode":"0x800401D0"}})");

    struct Case {
        domain::SelectionUnavailable failure;
        const char* rejection;
    };
    // These failures carry no diagnostic, and the key is then left out rather than sent as null.
    const Case own[] = {
        {capture::settings_unavailable_failure(),
         R"({"message":"Selection settings could not be loaded.","reason":"accessDenied"})"},
        {no_replacement_text(),
         R"({"message":"There is no generated text to replace the selection with.","reason":"replacementUnavailable"})"},
        {no_text_to_copy(),
         R"({"message":"There is no text to copy.","reason":"clipboardUnavailable"})"},
    };
    for (const Case& c : own)
        EXPECT_EQ(json::to_text(selection_error_to_ipc(c.failure)), c.rejection);
}

TEST(CommandError, TextThatIsNotUtf8IsSentWithReplacementCharacters) {
    // A message may carry bytes from outside that are not UTF-8; the failure
    // value is still a well-formed object.
    const json::Value error = command_error_to_ipc(CommandError::ai_unavailable("bad \xff"));
    // The byte 0xFF cannot occur in UTF-8, so it alone is replaced by U+FFFD, which is EF BF BD in
    // UTF-8; the text before it stays.
    EXPECT_EQ(json::to_text(error),
              "{\"code\":\"aiUnavailable\",\"message\":\"bad \xef\xbf\xbd\"}");
    // 0xC3 opens a two-byte sequence whose second byte is absent, so the cut-off sequence gives
    // one replacement character.
    const json::Value selection = selection_error_to_ipc(domain::SelectionUnavailable{
        domain::SelectionUnavailableReason::TimedOut, "\xc3", std::nullopt});
    EXPECT_EQ(json::to_text(selection), "{\"message\":\"\xef\xbf\xbd\",\"reason\":\"timedOut\"}");
}

}  // namespace
}  // namespace velnara::commands
