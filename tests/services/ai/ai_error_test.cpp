/*
 * Pins the four texts of each AI error kind in one table: the debug name, the display text, the
 * text for chat events and the one for command results. The first two are made from the whole
 * error, the last two from its kind alone, so an HTTP status can show only in the first two.
 */
#include "services/ai/ai_error.hpp"

#include <gtest/gtest.h>

namespace velnara::ai {
namespace {

TEST(AiError, TextsOfEveryKind) {
    // The columns follow the order of the checks in the loop below.
    struct Row {
        AiError error;
        const char* debug;
        const char* display;
        const char* event;
        const char* command;
    };
    // Cancelled has an empty event text but a command text. HttpStatus and Api share their user
    // texts and differ only in the debug and display columns.
    const Row rows[] = {
        {make_error(AiErrorKind::InvalidConfiguration), "InvalidConfiguration",
         "invalid AI configuration", "The model configuration is invalid.",
         "The model configuration is invalid."},
        {make_error(AiErrorKind::MissingCredential), "MissingCredential",
         "missing model credential", "The model credential is not configured.",
         "The model credential is not configured."},
        {make_error(AiErrorKind::DuplicateRequest), "DuplicateRequest", "request is already active",
         "This request is already active.", "This request is already active."},
        {make_error(AiErrorKind::Transport), "Transport", "AI transport failed",
         "The AI service could not be reached.", "The AI service could not be reached."},
        {AiError::http_status(404), "HttpStatus(404)", "AI endpoint returned HTTP 404",
         "The AI service rejected the request.", "The AI service rejected the request."},
        {make_error(AiErrorKind::Api), "Api", "AI provider rejected the request",
         "The AI service rejected the request.", "The AI service rejected the request."},
        {make_error(AiErrorKind::InvalidResponse), "InvalidResponse",
         "AI provider returned an invalid response", "The AI service returned an invalid response.",
         "The AI service returned an invalid response."},
        {make_error(AiErrorKind::Cancelled), "Cancelled", "AI request was cancelled", "",
         "The request was cancelled."},
        {make_error(AiErrorKind::EventDelivery), "EventDelivery", "chat event delivery failed",
         "The chat update could not be delivered.", "The chat update could not be delivered."},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ai_error_debug(row.error), row.debug);
        EXPECT_EQ(ai_error_text(row.error), row.display);
        // Only the kind is passed, so 404 cannot reach the user here, while the debug text is
        // "HttpStatus(404)". The debug name is added to the output to show which row failed.
        EXPECT_EQ(event_text(row.error.kind), row.event) << row.debug;
        EXPECT_EQ(command_text(row.error.kind), row.command) << row.debug;
    }
}

}  // namespace
}  // namespace velnara::ai
