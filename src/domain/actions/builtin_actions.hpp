#pragma once
// The six action templates the system ships with, and the two filters over a
// template list: the enabled ones (the toolbar) and the built-ins a stored
// list lacks (put back when the settings are loaded).

#include <array>
#include <string_view>
#include <vector>

#include "domain/action_template.hpp"

namespace velnara::domain {

// In list order; compared byte for byte.
inline constexpr std::array<std::string_view, 6> builtin_action_ids{
    "aiExplain", "aiTranslate", "aiSpellCheck", "aiSummary", "aiAsk", "aiChat",
};

bool is_builtin_action_id(std::string_view id);

// A fresh list of the six built-ins: aiExplain, aiTranslate, aiSpellCheck,
// aiSummary, aiAsk, aiChat.
std::vector<ActionTemplate> default_actions();

// The templates whose `enabled` is true, in their order.
std::vector<ActionTemplate> retain_enabled_actions(std::vector<ActionTemplate> actions);

// Fresh built-ins, in built-in order, whose id no template of `loaded` bears
// (enabled or not). A stored template with a built-in id is never replaced:
// hiding a built-in means disabling it.
std::vector<ActionTemplate> missing_builtin_actions(const std::vector<ActionTemplate>& loaded);

}  // namespace velnara::domain
