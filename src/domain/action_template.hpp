#pragma once
// One entry of the toolbar: a labelled prompt and the flags that say how the
// pages run it. The reader checks form and types only; ids, lengths and
// placeholders are checked by validate_action.

#include <string>
#include <string_view>
#include <vector>

#include "json/read.hpp"

namespace velnara::domain {

enum class ActionIcon {
    BookOpenText,
    Languages,
    SpellCheck,
    ListCollapse,
    MessageCircle,
    FileText,
    Search,
    WandSparkles,
};

enum class ContextMode { None, SourceApplication, AccessibleText };

enum class CallbackBehavior { None, ReplaceSelection };

// Member initialisers are the defaults of the members a template may leave out.
struct ActionTemplate {
    std::string id;
    std::string label;
    bool enabled = true;
    ActionIcon icon = ActionIcon::MessageCircle;
    std::string prompt_template;
    std::string system_prompt;
    CallbackBehavior callback = CallbackBehavior::None;
    ContextMode context_mode = ContextMode::None;
    bool send_immediately = false;
    bool is_chat = false;
    bool pin = false;
    friend bool operator==(const ActionTemplate&, const ActionTemplate&) = default;
};

// One template in the writer's layout (pretty inside the settings file).
void serialize_action_template(const ActionTemplate& action, json::Writer& w);
// A template list, compact: the reply of list_actions and reset_actions.
std::string serialize_action_list(const std::vector<ActionTemplate>& actions);

[[nodiscard]] json::Result<ActionTemplate> parse_action_template_json(std::string_view text);
[[nodiscard]] json::Result<ActionTemplate> visit_action_template_value(const json::Value& v);
// A list fails whole at its first bad element.
[[nodiscard]] json::Result<std::vector<ActionTemplate>> parse_action_list_json(
    std::string_view text);
[[nodiscard]] json::Result<std::vector<ActionTemplate>> visit_action_list_value(
    const json::Value& v);

}  // namespace velnara::domain

namespace velnara::json {

template <>
struct EnumSpec<domain::ActionIcon> {
    static constexpr std::array<std::string_view, 8> names{
        "book-open-text", "languages", "spell-check", "list-collapse",
        "message-circle", "file-text", "search",      "wand-sparkles",
    };
};

template <>
struct EnumSpec<domain::ContextMode> {
    static constexpr std::array<std::string_view, 3> names{"none", "sourceApplication",
                                                           "accessibleText"};
};

template <>
struct EnumSpec<domain::CallbackBehavior> {
    static constexpr std::array<std::string_view, 2> names{"none", "replaceSelection"};
};

template <>
struct RecordSpec<domain::ActionTemplate> {
    using R = domain::ActionTemplate;
    static constexpr std::string_view description = "struct ActionTemplate";
    static constexpr std::array fields{
        field<&R::id>("id"),
        field<&R::label>("label"),
        field<&R::enabled>("enabled", Presence::Defaulted),
        field<&R::icon>("icon", Presence::Defaulted),
        field<&R::prompt_template>("promptTemplate"),
        field<&R::system_prompt>("systemPrompt"),
        field<&R::callback>("callback", Presence::Defaulted),
        field<&R::context_mode>("contextMode", Presence::Defaulted),
        field<&R::send_immediately>("sendImmediately"),
        field<&R::is_chat>("isChat", Presence::Defaulted),
        field<&R::pin>("pin", Presence::Defaulted),
    };
};

}  // namespace velnara::json
