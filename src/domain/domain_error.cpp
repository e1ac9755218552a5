/*
 * Renders a domain failure as text and wraps a refused endpoint in one, which EndpointCodec::read
 * then reports as a JSON error.
 */
#include "domain/domain_error.hpp"

namespace velnara::domain {

std::string DomainError::text() const {
    switch (kind) {
        case Kind::InvalidEndpoint:
            return "invalid endpoint: " + detail;
        case Kind::UnknownPromptPlaceholder:
            return "unknown prompt placeholder: " + detail;
        case Kind::UnclosedPromptPlaceholder:
            return "unclosed prompt placeholder";
        case Kind::InvalidActionId:
            return "invalid action id: " + detail;
        case Kind::InvalidActionTemplate:
            return "invalid action template";
    }
    // Reached only if kind holds no listed value; without a default label, compilers can warn of a
    // forgotten kind.
    return "invalid action template";
}

DomainError to_domain_error(const endpoint::EndpointError& error) {
    return DomainError::invalid_endpoint(std::string(error.message()));
}

}  // namespace velnara::domain
