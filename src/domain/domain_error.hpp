#pragma once
// The failures of the domain checks: a refused model endpoint and the faults
// of an action template. Each renders as one fixed English text.

#include <cstdint>
#include <string>
#include <string_view>

#include "services/endpoint/endpoint.hpp"

namespace velnara::domain {

struct DomainError {
    enum class Kind : std::uint8_t {
        invalid_endpoint,             // detail: the reason, or the refused text
        unknown_prompt_placeholder,   // detail: the name between the braces, possibly empty
        unclosed_prompt_placeholder,  // no detail
        invalid_action_id,            // detail: the refused id
        invalid_action_template,      // no detail
    };

    Kind kind = Kind::invalid_action_template;
    std::string detail;

    static DomainError invalid_endpoint(std::string detail) {
        return {Kind::invalid_endpoint, std::move(detail)};
    }
    static DomainError unknown_prompt_placeholder(std::string name) {
        return {Kind::unknown_prompt_placeholder, std::move(name)};
    }
    static DomainError unclosed_prompt_placeholder() {
        return {Kind::unclosed_prompt_placeholder, {}};
    }
    static DomainError invalid_action_id(std::string id) {
        return {Kind::invalid_action_id, std::move(id)};
    }
    static DomainError invalid_action_template() { return {Kind::invalid_action_template, {}}; }

    // "invalid endpoint: {}", "unknown prompt placeholder: {}", "unclosed prompt
    // placeholder", "invalid action id: {}", "invalid action template"; the
    // detail goes in unchanged, without quotes or escapes.
    std::string text() const;

    friend bool operator==(const DomainError&, const DomainError&) = default;
};

// A refused endpoint as the domain reports it: "invalid endpoint: expected an HTTP(S) URL".
DomainError to_domain_error(const endpoint::EndpointError& error);

}  // namespace velnara::domain
