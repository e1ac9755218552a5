#pragma once
// The failures of the domain checks: a refused model endpoint and the faults
// of an action template. Each renders as one fixed English text.

#include <cstdint>
#include <string>
#include <string_view>

#include "endpoint/endpoint.hpp"

namespace velnara::domain {

struct DomainError {
    enum class Kind : std::uint8_t {
        InvalidEndpoint,            // detail: the reason, or the refused text
        UnknownPromptPlaceholder,   // detail: the name between the braces, possibly empty
        UnclosedPromptPlaceholder,  // no detail
        InvalidActionId,            // detail: the refused id
        InvalidActionTemplate,      // no detail
    };

    Kind kind = Kind::InvalidActionTemplate;
    std::string detail;

    static DomainError invalid_endpoint(std::string detail) {
        return {Kind::InvalidEndpoint, std::move(detail)};
    }
    static DomainError unknown_prompt_placeholder(std::string name) {
        return {Kind::UnknownPromptPlaceholder, std::move(name)};
    }
    static DomainError unclosed_prompt_placeholder() {
        return {Kind::UnclosedPromptPlaceholder, {}};
    }
    static DomainError invalid_action_id(std::string id) {
        return {Kind::InvalidActionId, std::move(id)};
    }
    static DomainError invalid_action_template() { return {Kind::InvalidActionTemplate, {}}; }

    // "invalid endpoint: {}", "unknown prompt placeholder: {}", "unclosed prompt
    // placeholder", "invalid action id: {}", "invalid action template"; the
    // detail goes in unchanged, without quotes or escapes.
    std::string text() const;

    friend bool operator==(const DomainError&, const DomainError&) = default;
};

// A refused endpoint as the domain reports it: "invalid endpoint: expected an HTTP(S) URL".
DomainError to_domain_error(const endpoint::EndpointError& error);

}  // namespace velnara::domain
