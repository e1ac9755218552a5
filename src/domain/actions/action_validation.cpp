/*
 * Decides whether one action template may be accepted, without changing it or touching shared
 * state. validate_action checks the id first, then the label and prompts, and hands only the
 * prompt template to the placeholder scan, so braces in a system prompt are not looked at.
 */
#include "domain/actions/action_validation.hpp"

#include "domain/actions/builtin_actions.hpp"
#include "json/uuid.hpp"
#include "text/text_rules.hpp"

namespace velnara::domain {
namespace {

constexpr std::string_view open_marker = "{{";
constexpr std::string_view close_marker = "}}";

bool within(std::string_view text, std::size_t limit) {
    return text::count_code_points(text) <= limit;
}

// The tail after the last placeholder: a "}}" there has no "{{" left to pair with.
std::expected<void, DomainError> check_tail(std::string_view tail) {
    if (tail.find(close_marker) != std::string_view::npos) {
        return std::unexpected(DomainError::unclosed_prompt_placeholder());
    }
    return {};
}

}  // namespace

std::expected<void, DomainError> check_prompt_placeholders(std::string_view prompt) {
    std::size_t open = prompt.find(open_marker);
    if (open == std::string_view::npos)
        return check_tail(prompt);
    for (;;) {
        // For "{{selection}} }}" the name runs from 2 up to 11, the next search starts at 13 and
        // finds no "{{", and the tail " }}" is refused.
        const std::size_t name_begin = open + open_marker.size();
        const std::size_t close = prompt.find(close_marker, name_begin);
        if (close == std::string_view::npos)
            return std::unexpected(DomainError::unclosed_prompt_placeholder());
        const std::string_view name = prompt.substr(name_begin, close - name_begin);
        // The match is exact: "{{ selection }}", with its spaces, and the empty "{{}}" both count
        // as unknown.
        if (name != "selection" && name != "context") {
            return std::unexpected(DomainError::unknown_prompt_placeholder(std::string(name)));
        }
        const std::size_t rest = close + close_marker.size();
        open = prompt.find(open_marker, rest);
        if (open == std::string_view::npos)
            return check_tail(prompt.substr(rest));
    }
}

std::expected<void, DomainError> validate_action(const ActionTemplate& action) {
    if (!is_builtin_action_id(action.id) && !json::Uuid::parse(action.id)) {
        return std::unexpected(DomainError::invalid_action_id(action.id));
    }
    // These five faults share one error, which does not say which field failed. The limits are
    // inclusive: a label of 32 code points passes, one of 33 does not. The system prompt may be
    // blank.
    if (text::is_blank(action.label) || !within(action.label, max_action_label_characters) ||
        text::is_blank(action.prompt_template) ||
        !within(action.prompt_template, max_prompt_template_characters) ||
        !within(action.system_prompt, max_system_prompt_characters)) {
        return std::unexpected(DomainError::invalid_action_template());
    }
    return check_prompt_placeholders(action.prompt_template);
}

}  // namespace velnara::domain
