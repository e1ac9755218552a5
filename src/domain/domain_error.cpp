#include "domain/domain_error.hpp"

namespace velnara::domain {

std::string DomainError::text() const {
    switch (kind) {
        case Kind::invalid_endpoint:
            return "invalid endpoint: " + detail;
        case Kind::unknown_prompt_placeholder:
            return "unknown prompt placeholder: " + detail;
        case Kind::unclosed_prompt_placeholder:
            return "unclosed prompt placeholder";
        case Kind::invalid_action_id:
            return "invalid action id: " + detail;
        case Kind::invalid_action_template:
            return "invalid action template";
    }
    return "invalid action template";
}

DomainError to_domain_error(const endpoint::EndpointError& error) {
    return DomainError::invalid_endpoint(std::string(error.message()));
}

}  // namespace velnara::domain
