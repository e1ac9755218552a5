/*
 * Turns an error kind into its fixed texts by using the enum's numeric value as an index into
 * three parallel tables. Row order is therefore the contract: each table must list its texts in
 * the order AiErrorKind declares its values. Only the two diagnostic functions add anything to a
 * row, namely the status code of an HttpStatus error.
 */
#include "services/ai/ai_error.hpp"

#include <array>

namespace velnara::ai {

namespace {

// A missing row would still compile and leave an empty text at the end, while a kind added to the
// enum without a row would index past the table.
constexpr std::array<std::string_view, 9> kind_names{
    "InvalidConfiguration", "MissingCredential",
    "DuplicateRequest",     "Transport",
    "HttpStatus",           "Api",
    "InvalidResponse",      "Cancelled",
    "EventDelivery",
};

constexpr std::array<std::string_view, 9> display_texts{
    "invalid AI configuration",         "missing model credential",
    "request is already active",        "AI transport failed",
    "AI endpoint returned HTTP ",  // followed by the code
    "AI provider rejected the request", "AI provider returned an invalid response",
    "AI request was cancelled",         "chat event delivery failed",
};

// The status code never reaches a user-facing text: HttpStatus and Api share one.
constexpr std::array<std::string_view, 9> command_texts{
    "The model configuration is invalid.",
    "The model credential is not configured.",
    "This request is already active.",
    "The AI service could not be reached.",
    "The AI service rejected the request.",
    "The AI service rejected the request.",
    "The AI service returned an invalid response.",
    "The request was cancelled.",
    "The chat update could not be delivered.",
};

std::size_t index(AiErrorKind kind) {
    return static_cast<std::size_t>(kind);
}

}  // namespace

std::string ai_error_debug(const AiError& error) {
    std::string out(kind_names[index(error.kind)]);
    // Only this kind has a meaningful status. With status 503, row 4 gives "HttpStatus" and the
    // result is "HttpStatus(503)".
    if (error.kind == AiErrorKind::HttpStatus)
        out += "(" + std::to_string(error.status) + ")";
    return out;
}

std::string ai_error_text(const AiError& error) {
    // The HttpStatus row ends in a space so that the code can follow directly.
    std::string out(display_texts[index(error.kind)]);
    if (error.kind == AiErrorKind::HttpStatus)
        out += std::to_string(error.status);
    return out;
}

std::string_view event_text(AiErrorKind kind) {
    // The table does hold a sentence for Cancelled, which command_text returns; only the event
    // text is blank. The views returned point at string literals and never expire.
    if (kind == AiErrorKind::Cancelled)
        return {};
    return command_texts[index(kind)];
}

std::string_view command_text(AiErrorKind kind) {
    return command_texts[index(kind)];
}

}  // namespace velnara::ai
