#pragma once
// Every failure of the AI client, and the three texts each kind has: the short
// diagnostic text, the text of the "chat://error" event and the text of the
// command error. No text of an endpoint, of the HTTP layer or of the settings
// ever reaches any of them.

#include <cstdint>
#include <string>
#include <string_view>

namespace velnara::ai {

enum class AiErrorKind : std::uint8_t {
    InvalidConfiguration,
    MissingCredential,
    DuplicateRequest,
    Transport,
    HttpStatus,
    Api,
    InvalidResponse,
    Cancelled,
    EventDelivery,
};

// A small value; only HttpStatus carries its status code.
struct AiError {
    AiErrorKind kind = AiErrorKind::InvalidConfiguration;
    std::uint16_t status = 0;

    static AiError http_status(std::uint16_t code) { return {AiErrorKind::HttpStatus, code}; }
    friend bool operator==(const AiError&, const AiError&) = default;
};

constexpr AiError make_error(AiErrorKind kind) {
    return AiError{kind, 0};
}

// "InvalidConfiguration", ..., "HttpStatus(404)".
std::string ai_error_debug(const AiError& error);
// The short diagnostic text: "AI endpoint returned HTTP 404".
std::string ai_error_text(const AiError& error);
// The message of the "chat://error" event; empty for Cancelled, which is
// reported by "chat://cancelled" instead.
std::string_view event_text(AiErrorKind kind);
// The message of the aiUnavailable command error.
std::string_view command_text(AiErrorKind kind);

}  // namespace velnara::ai
