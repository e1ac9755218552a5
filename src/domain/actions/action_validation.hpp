#pragma once
// The checks every action template of the settings must pass before the
// document is accepted. Each reports its first failure only.

#include <expected>
#include <string_view>

#include "domain/action_template.hpp"
#include "domain/domain_error.hpp"

namespace velnara::domain {

inline constexpr std::size_t max_action_label_characters = 32;
inline constexpr std::size_t max_prompt_template_characters = 20000;
inline constexpr std::size_t max_system_prompt_characters = 8000;

// The id (a built-in id or a UUID in one of its four text forms, nothing
// around it), then the label (not blank, at most 32 characters), the prompt
// template (not blank, at most 20000), the system prompt (at most 8000), then
// the prompt template's placeholders. Lengths count code points and include
// surrounding white space; blank means empty after trimming White_Space.
[[nodiscard]] std::expected<void, DomainError> validate_action(const ActionTemplate& action);

// Only "{{selection}}" and "{{context}}" may stand between "{{" and "}}". The
// scan goes from each "{{" to the first "}}" after it; a "}}" that no "{{"
// follows (after the last placeholder, or in a text without any) leaves a
// placeholder unclosed, while one before the next "{{" is ordinary text.
[[nodiscard]] std::expected<void, DomainError> check_prompt_placeholders(std::string_view prompt);

}  // namespace velnara::domain
